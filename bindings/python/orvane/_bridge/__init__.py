"""The module's own Python beside the asyncio and GIL bridge (private)."""
