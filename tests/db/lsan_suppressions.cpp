// The PostgreSQL ODBC driver keeps 8 bytes per connect when the data source
// has ConnSettings (which the test data source uses to set the client
// encoding). That is the driver's own allocation, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbca.so\n"; }
