#include "mailer_app.h"

#if defined(__SANITIZE_ADDRESS__)
// A sanitized build started with a cleared environment (as the tests start it) keeps the one
// option its leak checker needs beside glibc's thread-local storage, where it otherwise crashes
// in a program that has started threads.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char** argv)
{
    CMailerApp app;
    return app.InitInstance(argc, argv);
}
