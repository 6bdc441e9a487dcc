"""End-to-end tests of the built programs against the reference service, and
their helpers (support, conftest, reference_client, the fake and hostile
servers, real_sshd); the test modules import them relatively."""
