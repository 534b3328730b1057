// A language library for the tests: replaces the program title and the "no address" text.
extern "C" {

const char* QuilletLanguageVersion() { return SAMPLE_VERSION; }

const char* QuilletLanguageText(int id)
{
    switch (id) {
    case 57344: return "Quillet (test language)";
    case 2003: return "Bitte Adresse eingeben";
    default: return nullptr;
    }
}

}
