// app/register_texts.h: the one place where the texts of the layers above the core join the
// string table (the core's own are there from the start). InitInstance calls it before anything
// else, so no text is ever asked for before it is there.
#pragma once

void RegisterTexts();
