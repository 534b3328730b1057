#include "mailer_app.h"

int main(int argc, char** argv)
{
    CMailerApp app;
    return app.InitInstance(argc, argv);
}
