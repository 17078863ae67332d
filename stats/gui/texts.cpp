// The monitor's catalogue: English texts and their Japanese entries.
#include "gui/texts.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "model/statstext.h"
#include "um/windows.h"

namespace {

// The language switch that Tr() reads on every call. It starts false, so texts come back unchanged
// until SelectJapaneseTexts() or SelectTextsBySystemLanguage() sets it.
bool g_japanese = false;

// One catalogue row. The English key must match the text handed to Tr() exactly, including leading
// spaces, line feeds and "&" markers: "E&xit" and "&Exit" are separate rows.
struct tEntry {
    const char* english;
    const char* japanese;
};

// Japanese entries of the monitor's texts.
const tEntry kJapanese[] = {
    // Main window, menus and keys.
    {"ZYN Stats", "ZYN 統計"},
    {"&File", "ファイル(&F)"},
    {"Open Z&ynLive!", "ZynLive! を開く(&Y)"},
    {"&Open (.csv)...", "開く (.csv)(&O)..."},
    {"&Close", "閉じる(&C)"},
    {"C&lose All", "すべて閉じる(&L)"},
    {"Op&tions...", "オプション(&T)..."},
    {"E&xit", "終了(&X)"},
    {"&View", "表示(&V)"},
    {"&Refresh (F5)", "最新の情報に更新 (F5)(&R)"},
    {"&Parameters", "パラメータ(&P)"},
    {"&Opened Files", "開いているファイル(&O)"},
    {"Next DataSet (+)", "次のデータセット (+)"},
    {"Previous DataSet (-)", "前のデータセット (-)"},
    {"Next Point (right arrow)", "次のポイント (右矢印)"},
    {"Previous Point (left arrow)", "前のポイント (左矢印)"},
    {"Last/Current Point (END)", "最新/現在のポイント (END)"},
    {"First Point (HOME)", "最初のポイント (HOME)"},
    {"Perfmon", "パフォーマンス カウンタ"},
    {"&Enable Counters", "カウンタを有効にする(&E)"},
    {"&Add Counters", "カウンタを追加(&A)"},
    {"&Remove Counters", "カウンタを削除(&R)"},
    {"Restore &Default Counter List", "既定のカウンタ一覧に戻す(&D)"},
    {"&Graph", "グラフ(&G)"},
    {"Graph &Variable", "値のグラフ(&V)"},
    {"Graph &Derivative", "微分のグラフ(&D)"},
    {"Graph &Integral", "積分のグラフ(&I)"},
    {"Graph &Current File Variable", "現在のファイルの値のグラフ(&C)"},
    {"Graph C&urrent File Derivative", "現在のファイルの微分のグラフ(&U)"},
    {"Graph Cu&rrent File Integral", "現在のファイルの積分のグラフ(&R)"},
    {"&Log File", "ログ ファイル(&L)"},
    {"&Start Log...", "ログ開始(&S)..."},
    {"Sto&p Log", "ログ停止(&P)"},
    {"Schedule &Logging...", "ログのスケジュール(&L)..."},
    {"&Remove", "削除(&R)"},
    {"&Restore", "元に戻す(&R)"},
    {"&Exit", "終了(&E)"},
    {"Statistic Name", "統計名"},
    {"Value", "値"},
    {"Derivative", "微分"},
    {"Mean", "平均"},
    {"Min", "最小"},
    {"Max", "最大"},
    {"Perfmon Warning", "パフォーマンス カウンタの警告"},
    {"Comma Separated Files (*.csv)", "CSV ファイル (*.csv)"},
    {"Comma Separated Values (*.csv)", "CSV ファイル (*.csv)"},
    {"All Files (*.*)", "すべてのファイル (*.*)"},
    {"Comma Separated Values (*.csv);;All Files (*.*)", "CSV ファイル (*.csv);;すべてのファイル (*.*)"},
    {"Select a counter to monitor", "監視するカウンタを選択"},
    {"Counter paths, one a line:", "カウンタのパス (1 行に 1 つ):"},
    {"Object:", "オブジェクト:"},
    {"Counters:", "カウンタ:"},
    {"Instances:", "インスタンス:"},
    // Graphs.
    {"ZYN Stat Graph", "ZYN 統計グラフ"},
    {"Graph", "グラフ"},
    {"Select a statistic to see its history", "統計を選ぶと履歴が表示されます"},
    {"Elapsed Seconds", "経過秒数"},
    {"Stat Units", "統計単位"},
    {" /sec", " /秒"},
    {" *sec", " ×秒"},
    {" Derivative", " 微分"},
    {" Integral", " 積分"},
    {"Derivative Comparison", "微分の比較"},
    {"Integral Comparison", "積分の比較"},
    {"Statistic Comparison", "統計の比較"},
    {" Stat Comparison", " 統計の比較"},
    {" Derivatives", " 微分"},
    {" Integrals", " 積分"},
    {" Statistics", " 統計"},
    {" (red)", " (赤)"},
    {" (blue)", " (青)"},
    {" (purple)", " (紫)"},
    {" (green)", " (緑)"},
    {" (orange)", " (橙)"},
    {" (pink)", " (桃)"},
    {" (yellow)", " (黄)"},
    {" (red dot)", " (赤 点線)"},
    {" (blue dot)", " (青 点線)"},
    {" (purple dot)", " (紫 点線)"},
    {" (green dot)", " (緑 点線)"},
    {" (orange dot)", " (橙 点線)"},
    {" (pink dot)", " (桃 点線)"},
    {" (yellow dot)", " (黄 点線)"},
    // Secondary windows.
    {"ZYN Parameters", "ZYN パラメータ"},
    {"Parameter", "パラメータ"},
    {"Hex Value", "16 進値"},
    {"Opened Files", "開いているファイル"},
    {"Options", "オプション"},
    {"History Length:", "履歴の長さ:"},
    {"Update Interval (s):", "更新間隔 (秒):"},
    {"Use Engineering Notation", "工学表記を使う"},
    {"Decimal Digits:", "小数点以下の桁数:"},
    {"Graph Limits", "グラフの範囲"},
    {"X Min:", "X 最小:"},
    {"X Max:", "X 最大:"},
    {"Y Min:", "Y 最小:"},
    {"Y Max:", "Y 最大:"},
    {"OK", "OK"},
    {"Cancel", "キャンセル"},
    {"&Apply", "適用(&A)"},
    {"Schedule Logging", "ログのスケジュール"},
    {"Sample data every:", "データの取得間隔:"},
    {"seconds", "秒"},
    {"minutes", "分"},
    {"hours", "時間"},
    {"days", "日"},
    {"Log &Directory:", "ログ フォルダ(&D):"},
    {"&Browse...", "参照(&B)..."},
    {"Start Log", "ログ開始"},
    {"Stop Log", "ログ停止"},
    {"&Manually (now)", "手動 (今すぐ)(&M)"},
    {"Manua&lly (now)", "手動 (今すぐ)(&L)"},
    {"A&t:", "日時指定(&T):"},
    {"Aft&er:", "経過後(&E):"},
    {"Select Folder", "フォルダの選択"},
    {"Folder:", "フォルダ:"},
    {"Open", "開く"},
    {"\nThis is not a valid folder.", "\n有効なフォルダではありません。"},
    {"\nThe drive is invalid.", "\nドライブが無効です。"},
    {"\nThis is a file not a directory.", "\nこれはフォルダではなくファイルです。"},
    {"\nThis folder does not exist.\n\nDo you want to create it?", "\nこのフォルダは存在しません。\n\n作成しますか?"},
    {"You cannot create this folder.\nThe medium may be write-protected.",
     "このフォルダを作成できません。\nメディアが書き込み禁止になっている可能性があります。"},
    {"You do not have permission to create\nthis folder on the network.",
     "ネットワーク上にこのフォルダを作成する\n権限がありません。"},
    {"You cannot create this folder\nas the CD ROM medium is read-only.",
     "CD-ROM メディアは読み取り専用のため\nこのフォルダを作成できません。"},
    {"You do not have permission\nto create this folder.", "このフォルダを作成する\n権限がありません。"},
    // Numbered entries (below).
    {"ZYN Stats - ", "ZYN 統計 - "},
    {"No Data", "データなし"},
    {"(last/current point)", "(最新/現在のポイント)"},
    {"The history will be cleared for all stats if you proceed.",
     "続行すると、すべての統計の履歴が消去されます。"},
    {"The history will be cleared for all stats if you proceed.  Also, only  \nperfmon stats can be removed -- all ZYN stats must remain.",
     "続行すると、すべての統計の履歴が消去されます。また、削除できるのは\nパフォーマンス カウンタの統計だけです (ZYN の統計はすべて残ります)。"},
    {"The history will be cleared for all stats if you proceed.  This is due to a  \ncurrent limitation that requires all stats to have the same history length to \nplot correctly.",
     "続行すると、すべての統計の履歴が消去されます。正しくグラフを描くには\nすべての統計の履歴の長さが同じである必要があるという、現在の制限によるものです。"},
    {"Stats Version Warning", "統計バージョンの警告"},
    {"The stats structure version differs between the kernel driver and the  \n"
     "this user application. The stats will still be displayed but some may be corrupt \nand others may be missing.",
     "カーネル ドライバとこのアプリケーションで統計構造のバージョンが異なります。\n"
     "統計は表示されますが、一部が壊れていたり欠けていたりする可能性があります。"},
};

// Builds the lookup map from kJapanese on first call and keeps it in a function-local static, so
// it is built once and lives until program end. The string_view keys point into kJapanese's string
// literals, so they never dangle.
const std::unordered_map<std::string_view, const char*>& JapaneseTable()
{
    static const std::unordered_map<std::string_view, const char*> table = [] {
        std::unordered_map<std::string_view, const char*> t;
        // emplace keeps the first row when two rows share an English key. Keys hash and compare by
        // content, so a caller's own copy of a text matches as well as the literal does.
        for (const tEntry& e : kJapanese) t.emplace(e.english, e.japanese);
        return t;
    }();
    return table;
}

// English texts of the numbered entries.
const char* NumberedEnglish(int id)
{
    // Each English text answered here is also a key in kJapanese, so Tr() can translate it. Any
    // other id gives nullptr, which sends CatalogueText() on to EnglishStatsText().
    switch (id) {
    case 2002: return "ZYN Stats - ";
    case 2003: return "No Data";
    case 2004: return "(last/current point)";
    case 2501: return "The history will be cleared for all stats if you proceed.";
    case 2502:
        return "The history will be cleared for all stats if you proceed.  Also, only  \nperfmon stats can be removed -- "
               "all ZYN stats must remain.";
    case 2503:
        return "The history will be cleared for all stats if you proceed.  This is due to a  \ncurrent limitation that "
               "requires all stats to have the same history length to \nplot correctly.";
    default: return nullptr;
    }
}

}  // namespace

// Only sets the flag, which takes effect on the next Tr() call. Pointers that Tr() has already
// returned keep pointing at the text they had.
void SelectJapaneseTexts(bool japanese)
{
    g_japanese = japanese;
}

bool JapaneseTextsSelected()
{
    return g_japanese;
}

void SelectTextsBySystemLanguage()
{
    // Japanese is selected only when the system's default language id equals LANG_ID_JAPANESE
    // exactly. Any other language selects the English texts.
    g_japanese = GetSystemDefaultLangID() == LANG_ID_JAPANESE;
}

// Never allocates: it returns either the caller's own pointer or a pointer into kJapanese's static
// literals. With Japanese selected, Tr("&Close") gives "閉じる(&C)", while a text with no row, such
// as "Foo", comes back as "Foo".
const char* Tr(const char* english)
{
    if (!g_japanese) {
        return english;
    }
    const auto& table = JapaneseTable();
    // Building the string_view key measures english as a NUL-terminated string, so english must
    // not be null.
    const auto it = table.find(english);
    return it == table.end() ? english : it->second;
}

// Numbered entries are looked up first and the statistics texts second, and both pass through
// Tr(). For example, CatalogueText(2003) gives "No Data", or "データなし" when Japanese is selected.
std::string CatalogueText(int id)
{
    if (const char* english = NumberedEnglish(id)) {
        return Tr(english);
    }
    const std::string english = EnglishStatsText(id);
    // An empty English text is the "none" answer, so "" is returned without a lookup.
    if (english.empty()) {
        return english;
    }
    // Tr() may hand back english.c_str() itself when there is no Japanese row. The returned
    // std::string copies that text before the local english is destroyed, so nothing dangles.
    return Tr(english.c_str());
}

// Counts the given texts that have no key in the table, whichever language is selected. A repeated
// text counts each time it appears: {"OK", "Foo", "Foo"} with count 3 gives 2. A count of zero or
// less gives 0.
int MissingJapaneseTexts(const char* const* english, int count)
{
    int missing = 0;
    for (int i = 0; i < count; ++i) {
        // Calls JapaneseTable() directly, so the map is built on first use here too, and the check
        // works before any language is selected.
        if (JapaneseTable().count(english[i]) == 0) ++missing;
    }
    return missing;
}
