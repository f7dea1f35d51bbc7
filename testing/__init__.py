"""Loopback fakes shared by the C++ and Python tests (and the demo)."""
