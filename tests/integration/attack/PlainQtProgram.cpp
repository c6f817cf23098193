// A Qt program that takes plugins wherever Qt looks by default: with it the
// attack tests show that each of their plugin paths reaches their plugin.

#include <QGuiApplication>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    return 0;
}
