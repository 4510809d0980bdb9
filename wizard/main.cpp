// The program's start: the Qt application, then the application object.
#include <QApplication>

#include "cert_wizard_app.h"

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // The application object lives in the wizard library; naming it here
    // links it in.
    if (AfxGetApp() != &theApp)
        return 1;
    return AfxWinMain();
}
