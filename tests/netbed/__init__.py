"""The network test bed and the TCP relay (tests.netbed.netbed, tests.netbed.relay)."""
