// The message table, compiled in, in English and Japanese (UTF-8).
#include <ruby/encoding.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "mx_messages.h"

namespace mx {

namespace {

struct MessageRow {
    int id;
    const char* english;
    const char* japanese;
};

constexpr MessageRow kMessages[] = {
    {kMsgNoArchive,
     "The archive header was not found. The core that has not been joined with archive was "
     "likely to be invoked.",
     "アーカイブヘッダが見つかりません。アーカイブを結合していないコアを実行しようとしている"
     "可能性があります。"},
    {kMsgReadFailed, "Fail to read the archive.", "アーカイブの読み込みに失敗しました。"},
    {kMsgNoStartup, "The startup script was not found.",
     "スタートアップスクリプトが見つかりません。"},
    {kMsgImportTable, "Fail to modify the import table.",
     "インポートテーブルの修正に失敗しました。"},
    {kMsgNameTooLong, "Fail to modify the import table. exe file name is too long.",
     "インポートテーブルの修正に失敗しました。実行ファイル名が長すぎます。"},
    {kMsgNoInitFunction, "Fail to get the address of initialization function.",
     "初期化関数の関数アドレスの取得に失敗しました。"},
    {kMsgLoadFailed, "Fail to call dlopen function -- %s",
     "dlopen関数の呼び出しに失敗しました。-- %s"},
    {kMsgNoSuchFile, "No such file to load -- %s", "ファイルが見つかりません。-- %s"},
    {kMsgUnknownType, "Unknown file type -- %s", "不明なファイル種別です。-- %s"},
    {kMsgIconFailed, "Fail to load the icon resource -- Error.%i",
     "アイコンリソースの読み込みに失敗しました。-- Error.%i"},
    {kMsgCursorFailed, "Fail to load the cursor resource -- Error.%i",
     "カーソルリソースの読み込みに失敗しました。-- Error.%i"},
    {kMsgPackHint, " (the machine's ruby loads it from %s: pack it with mxpack)",
     "（このマシンの ruby は %s から読み込みます。mxpack で同梱してください）"},
    {kMsgNoMemory,
     "Not enough memory to start: the address-space limit leaves too little for the interpreter "
     "and the archive.",
     "メモリが足りないため起動できません。アドレス空間の上限ではインタプリタとアーカイブを"
     "読み込めません。"},
};

// True when the environment asks for Japanese: the first of LC_ALL, LC_MESSAGES, LANG that
// is set and non-empty starts with "ja".
bool wants_japanese() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return std::strncmp(value, "ja", 2) == 0;
    }
    return false;
}

}  // namespace

const char* message_text(int id) {
    for (const MessageRow& row : kMessages) {
        if (row.id == id) return wants_japanese() ? row.japanese : row.english;
    }
    return "";
}

int message_encoding_index() { return rb_utf8_encindex(); }

}  // namespace mx
