/* Carrier of a version resource for the start-up tests. */
int tolmar_version_fixture(void) { return 0; }
