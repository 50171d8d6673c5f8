// The leak checker of the sanitizer build runs at exit. OpenSSL, loaded by
// Qt's TLS backend for the HTTPS tests, keeps process-wide and per-thread
// state that it releases at exit only when no other thread still holds it,
// which the tests do not control; those allocations are OpenSSL's own and
// come and go between runs. They are left out of the report.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libcrypto.so\n"
		   "leak:libssl.so\n";
}
