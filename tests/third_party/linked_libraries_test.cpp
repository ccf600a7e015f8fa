// The pinned third-party engines are linked with the features the core relies on.
#include <gtest/gtest.h>
#include <sqlite3.h>

extern "C" {
#include <quickjs.h>
}

#include <memory>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "support/test_env.hpp"

namespace {

// Lets Db close the connection when it leaves scope.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, SqliteCloser>;

Db open_memory() {
  sqlite3* raw = nullptr;
  // Uses EXPECT rather than ASSERT because this helper returns a value; a failed open still
  // records the failure.
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  return Db(raw);
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  // ASSERT_EQ returns from this helper only; the test goes on with the failure recorded.
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// Reads the first column of each row, giving NULL as the text NULL.
std::vector<std::string> column(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(stmt);
  return out;
}

TEST(Sqlite, IsThePinnedVersionWithTheFeaturesWeUse) {
  EXPECT_STREQ(sqlite3_libversion(), "3.50.2");
  // Non-zero when the library was built for use from several threads.
  EXPECT_TRUE(sqlite3_threadsafe());
  auto db = open_memory();

  // The trigram tokenizer matches any substring of three or more characters, here three characters
  // inside a run with no spaces.
  exec(db.get(), "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram')");
  exec(db.get(), "INSERT INTO t VALUES('学习伙伴 quarvel'), ('nothing here')");
  EXPECT_EQ(column(db.get(), "SELECT body FROM t WHERE t MATCH '学习伙'"),
            std::vector<std::string>{"学习伙伴 quarvel"});

  // Counts bytes, not characters: this character takes three bytes in UTF-8.
  EXPECT_EQ(column(db.get(), "SELECT octet_length('学')"), std::vector<std::string>{"3"});

  exec(db.get(), "CREATE TABLE g(x TEXT, y INTEGER)");
  exec(db.get(), "INSERT INTO g VALUES('c',3),('a',1),('b',2)");
  // The rows go in as c, a, b; the ORDER BY inside the aggregate joins them by y.
  EXPECT_EQ(column(db.get(), "SELECT group_concat(x, ',' ORDER BY y) FROM g"),
            std::vector<std::string>{"a,b,c"});

  EXPECT_EQ(column(db.get(), "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')"),
            std::vector<std::string>{"2"});
  // RETURNING makes the insert yield its new row, which is read here like a query.
  EXPECT_EQ(column(db.get(), "INSERT INTO g VALUES('d',4) RETURNING x"), std::vector<std::string>{"d"});
  // Foreign keys stay off until the connection turns them on.
  EXPECT_EQ(column(db.get(), "PRAGMA foreign_keys"), std::vector<std::string>{"0"});
}

// Our SQLite is compiled with its API hidden; the process also holds the system SQLite
// (WebKit's libraries load it), yet our connection still runs the pinned one.
TEST(Sqlite, OurConnectionRunsThePinnedVersion) {
  // Goes through the product's own wrapper; sqlite_version() reports the library that runs the
  // statement.
  auto db = quarvel::SqliteDb::open(quarvel::test::make_temp_dir("sqlite") / "version.sqlite");
  ASSERT_TRUE(db.has_value()) << db.error();
  auto statement = db->prepare("SELECT sqlite_version()");
  ASSERT_TRUE(statement.has_value()) << statement.error();
  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->column_text(0), "3.50.2");
}

struct QuickJs {
  // rt is declared before ctx, so it exists when the context is made from it; the destructor frees
  // them in the opposite order.
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  ~QuickJs() {
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);
  }
  // Evaluates and returns the result as text, or "throw: <message>".
  std::string eval(const std::string& code) {
    // Strict mode is what makes the assignment to an undeclared name throw below.
    JSValue v = JS_Eval(ctx, code.c_str(), code.size(), "eval_script", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
    bool thrown = JS_IsException(v);
    if (thrown) v = JS_GetException(ctx);
    const char* s = JS_ToCString(ctx, v);
    std::string out = (thrown ? "throw: " : "") + std::string(s ? s : "?");
    JS_FreeCString(ctx, s);
    JS_FreeValue(ctx, v);
    return out;
  }
};

TEST(QuickJs, EvaluatesUnderMemoryStackAndInterruptLimits) {
  QuickJs js;
  JS_SetMemoryLimit(js.rt, 16 * 1024 * 1024);
  JS_SetMaxStackSize(js.rt, 256 * 1024);
  int calls = 0;
  // The count spans every eval in this test; from the 1001st poll on, the handler interrupts.
  JS_SetInterruptHandler(js.rt, [](JSRuntime*, void* opaque) { return ++*static_cast<int*>(opaque) > 1000 ? 1 : 0; }, &calls);

  EXPECT_EQ(js.eval("1+1"), "2");
  EXPECT_EQ(js.eval("JSON.stringify({b:1,a:[2]})"), "{\"b\":1,\"a\":[2]}");
  EXPECT_EQ(js.eval("undeclared = 1"), "throw: ReferenceError: 'undeclared' is not defined");
  EXPECT_EQ(js.eval("function f(n){return f(n+1)} f(0)"), "throw: InternalError: stack overflow");
  // A hundred million elements exceed the 16 MiB limit; only the prefix is checked.
  EXPECT_EQ(js.eval("new Array(1e8).fill(1)").substr(0, 7), "throw: ");
  // The loop runs until the interrupt count passes 1000.
  EXPECT_EQ(js.eval("while(true){}"), "throw: InternalError: interrupted");
}

}  // namespace
