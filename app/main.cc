// The process entry: the framework creates KorvidApp and runs it.
#include <wx/app.h>

int main(int argc, char** argv) { return wxEntry(argc, argv); }
