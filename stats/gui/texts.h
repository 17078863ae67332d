// The monitor's own texts in English and Japanese.
//
// Every text the windows show is written in English in the code and passed through Tr(); when
// the Japanese catalogue is selected, Tr() answers its Japanese entry (the English text when it
// has none). The catalogue is chosen once at start-up by the system's default language.
#pragma once

#include <string>

// Selects the Japanese catalogue (true) or the English texts (false).
void SelectJapaneseTexts(bool japanese);
// Returns whether the Japanese catalogue is selected.
bool JapaneseTextsSelected();
// Selects the catalogue by the system's default language (Japanese for 0x0411).
void SelectTextsBySystemLanguage();
// Returns the text of an English text in the selected catalogue.
const char* Tr(const char* english);
// Returns the text of a numbered catalogue entry (2002 "ZYN Stats - " ...), "" for none.
std::string CatalogueText(int id);
// Returns the number of English texts the Japanese catalogue lacks among those given.
int MissingJapaneseTexts(const char* const* english, int count);
