"""Set-up for the whole Python suite."""
from testing.tls_proxy import trust_loopback_certificate

# The engine reads its trusted certificates when it first opens a TLS
# connection, whichever test that is: the loopback certificate the TLS tests
# use is named before any test runs.
trust_loopback_certificate()

# A suite started in the background by a shell without job control (a
# script's `pytest &`, a CI runner's) inherits SIGINT ignored, and Python
# keeps it so, as does every script a test starts. The tests of Ctrl-C
# expect what a terminal gives: Python's own handler here and the default
# disposition in each child (a caught signal is reset at exec, an ignored
# one is inherited). The tests of an ignored SIGINT set it themselves.
import signal  # noqa: E402

if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The engine warns of an exchange-keys file that other users may read or
# change. The files the tests write, and those of the programs they start,
# are the user's own (0600), as the pages tell a user to make them; a test
# of that warning sets its file's mode itself.
import os  # noqa: E402

os.umask(0o077)
