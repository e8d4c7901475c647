// The message table, compiled in, in English and Japanese, and the routines that print a
// message or raise it as an interpreter exception.
#include "mx_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ruby/encoding.h>

#include "mx_state.h"

namespace mx {

namespace {

constexpr size_t kMessageBufferSize = 1024;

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

// Copies the text of `id` into `buffer` (at most size - 1 bytes, always terminated).
void load_message(int id, char* buffer, size_t size) {
    snprintf(buffer, size, "%s", message_text(id));
}

// True when the table text of `id` holds bytes beyond ASCII: the Japanese texts, which are
// UTF-8.
bool beyond_ascii(int id) {
    for (const char* c = message_text(id); *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) >= 0x80) return true;
    }
    return false;
}

// The exception of `klass` with `text` as its message, tagged UTF-8 when the message is one of
// the Japanese texts, so that a program can join it with its own UTF-8 strings.
VALUE message_exception(VALUE klass, int id, const char* text) {
    VALUE message = beyond_ascii(id) ? rb_utf8_str_new_cstr(text) : rb_str_new_cstr(text);
    return rb_exc_new_str(klass, message);
}

}  // namespace

const char* message_text(int id) {
    for (const MessageRow& row : kMessages) {
        if (row.id == id) return wants_japanese() ? row.japanese : row.english;
    }
    return "";
}

void print_message(int id) {
    char buffer[kMessageBufferSize];
    load_message(id, buffer, sizeof buffer);
    if (state().on_message != nullptr) state().on_message(buffer);
}

void raise_message(VALUE klass, int id) {
    char buffer[kMessageBufferSize];
    load_message(id, buffer, sizeof buffer);
    rb_exc_raise(message_exception(klass, id, buffer));
}

void raise_formatted_message(VALUE klass, int id, ...) {
    char format[kMessageBufferSize];
    char text[kMessageBufferSize];
    load_message(id, format, sizeof format);
    va_list args;
    va_start(args, id);
    // The format is our own table text; the arguments are only ever substituted into it.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Built as a plain string, never passed through a format again, so a "%" from an
    // argument stays as it is.
    rb_exc_raise(message_exception(klass, id, text));
}

void raise_not_found_with_hint(const char* name, const char* found_at) {
    char format[kMessageBufferSize];
    char text[kMessageBufferSize];
    char hint[kMessageBufferSize];
    load_message(kMsgNoSuchFile, format, sizeof format);
    snprintf(text, sizeof text, format, name);
    load_message(kMsgPackHint, format, sizeof format);
    snprintf(hint, sizeof hint, format, found_at);
    VALUE message = rb_str_new_cstr(text);
    rb_str_cat_cstr(message, hint);
    if (beyond_ascii(kMsgNoSuchFile) || beyond_ascii(kMsgPackHint))
        rb_enc_associate(message, rb_utf8_encoding());
    rb_exc_raise(rb_exc_new_str(rb_eLoadError, message));
}

}  // namespace mx
