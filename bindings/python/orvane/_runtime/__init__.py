"""The module's own Python beside the runtime's drivers and handlers (private)."""
