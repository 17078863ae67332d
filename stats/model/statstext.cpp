// Built-in English texts of the monitor's model.
#include "model/statstext.h"

// Numbers other than the three catalogue constants return an empty string, which by the
// tTextLookup rule means the number has no text.
std::string EnglishStatsText(int id)
{
    switch (id) {
    case kTextNoDriver:
        return "Ruvuzivo Raro!";
    case kTextVersionWarning:
        return "The stats structure version differs between the kernel driver and the  \n"
               "this user application. The stats will still be displayed but some may be "
               "corrupt \nand others may be missing.";
    case kTextVersionWarningTitle:
        return "Stats Version Warning";
    default:
        return std::string();
    }
}
