"""Set-up for the whole Python suite."""
from testing.tls_proxy import trust_loopback_certificate

# The engine reads its trusted certificates when it first opens a TLS
# connection, whichever test that is: the loopback certificate the TLS tests
# use is named before any test runs.
trust_loopback_certificate()
