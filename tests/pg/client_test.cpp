// The client against a real server: authentication methods, TLS, socket
// connections, parameter binding, typed reads, server errors, transactions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "pg/conn.h"
#include "pg/pool.h"
#include "pg/test_db.h"
#include "support/log_capture.h"

namespace tarvex {
namespace {

using test::connectOrFail;
using test::withParam;

TEST(PgConnect, EachAuthenticationPathLogsInAsItsRole) {
    TARVEX_PG_URL_OR_SKIP(scram, "TARVEX_TEST_PG_SCRAM_URL");
    TARVEX_PG_URL_OR_SKIP(md5, "TARVEX_TEST_PG_MD5_URL");
    TARVEX_PG_URL_OR_SKIP(socket, "TARVEX_TEST_PG_SOCKET_URL");
    struct Case {
        std::string url;
        const char* role;
        bool tls;
        const char* rule;
    };
    const Case cases[] = {
        {scram, "tarvex_scram", false, "SCRAM-SHA-256 with a percent-encoded password"},
        {md5, "tarvex_md5", false, "MD5 password"},
        {socket, "tarvex_scram", false, "Unix-domain socket directory as the host"},
        {withParam(scram, "sslmode=require"), "tarvex_scram", true, "SCRAM over TLS"},
        {withParam(md5, "sslmode=require&tcp_user_timeout=3000"), "tarvex_md5", true,
         "MD5 over TLS with a user timeout"},
        {withParam(scram, "sslmode=disable"), "tarvex_scram", false, "TLS refused on request"},
    };
    for (const auto& c : cases) {
        Result<std::unique_ptr<PgPool>> pool = PgPool::create(c.url, {.size = 4});
        ASSERT_TRUE(pool.ok()) << c.rule << ": " << errName(pool.err);
        EXPECT_EQ(pool.value->idleCount(), 4u) << c.rule << ": every connection opened at once";
        Result<PgRows> rows = pool.value->query(
            "SELECT current_user::text, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
        ASSERT_TRUE(rows.ok()) << c.rule;
        ASSERT_TRUE(rows.value.next()) << c.rule;
        EXPECT_EQ(rows.value.getText(0).value_or(""), c.role) << c.rule;
        Result<bool> ssl = rows.value.getBool(1);
        ASSERT_TRUE(ssl.ok()) << c.rule;
        EXPECT_EQ(ssl.value, c.tls) << c.rule;
    }
}

TEST(PgConnect, RefusedLoginFailsPoolCreationAndLogsOnce) {
    TARVEX_PG_URL_OR_SKIP(scram, "TARVEX_TEST_PG_SCRAM_URL");
    TARVEX_PG_URL_OR_SKIP(port, "TARVEX_TEST_PG_PORT");
    struct Case {
        std::string url;
        const char* rule;
    };
    const Case cases[] = {
        {"postgresql://tarvex_scram:wrong@127.0.0.1:" + port + "/tarvex_test",
         "wrong SCRAM password"},
        {"postgresql://tarvex_md5:wrong@127.0.0.1:" + port + "/tarvex_test", "wrong MD5 password"},
        {"postgresql://nobody_here:x@127.0.0.1:" + port + "/tarvex_test", "unknown role"},
        {withParam(scram, "sslmode=verify-full"),
         "verify-full refuses a server whose certificate cannot be verified"},
    };
    // No trusted root certificate anywhere: verify-full must not connect.
    setenv("PGSSLROOTCERT", "/nonexistent/root.crt", 1);
    for (const auto& c : cases) {
        test::LogCapture log;
        Result<std::unique_ptr<PgPool>> pool = PgPool::create(c.url);
        EXPECT_EQ(pool.err, Err::ConnectionFailed) << c.rule;
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"error(pg): connect error: ConnectionFailed"})
            << c.rule << ": creation stops at the first failure";
    }
    unsetenv("PGSSLROOTCERT");
}

TEST(PgStatements, ParametersBindInDollarOrder) {
    TARVEX_PG_URL_OR_SKIP(scram, "TARVEX_TEST_PG_SCRAM_URL");
    auto conn = connectOrFail(scram);
    ASSERT_TRUE(conn);
    // $3 before $1 in the text: binding follows the numbers, not the order
    // of appearance.
    Result<PgRows> r = conn->query(
        "SELECT $3::text, $1::bigint, $2::real, $4::text IS NULL, $5::text, "
        "EXTRACT(EPOCH FROM to_timestamp($6))::float8, $7::macaddr::text, $8::inet::text",
        {std::numeric_limits<i64>::min(), 0.1f, "it's \"quoted\" \\ ünïcode", nullptr,
         PgParam::textOrNull("x"), 1733650000.5, "AA:BB:CC:DD:EE:0F", "192.168.1.20"});
    ASSERT_TRUE(r.ok()) << conn->lastError();
    ASSERT_TRUE(r.value.next());
    EXPECT_EQ(r.value.getText(0).value_or(""), "it's \"quoted\" \\ ünïcode");
    EXPECT_EQ(r.value.getI64(1).value, std::numeric_limits<i64>::min());
    EXPECT_EQ(r.value.getF32(2).value, 0.1f) << "a real round-trips exactly";
    EXPECT_EQ(r.value.getBool(3).value, true) << "nullptr binds NULL";
    EXPECT_EQ(r.value.getText(4).value_or(""), "x");
    EXPECT_EQ(r.value.getF64(5).value, 1733650000.5);
    EXPECT_EQ(r.value.getText(6).value_or(""), "aa:bb:cc:dd:ee:0f");
    EXPECT_EQ(r.value.getText(7).value_or(""), "192.168.1.20/32");
    EXPECT_FALSE(r.value.next());
}

TEST(PgStatements, FailuresLeaveTheConnectionUsable) {
    TARVEX_PG_URL_OR_SKIP(scram, "TARVEX_TEST_PG_SCRAM_URL");
    auto conn = connectOrFail(scram);
    ASSERT_TRUE(conn);
    struct Case {
        const char* sql;
        std::string param;
        Err err;
        const char* sqlstate;
        const char* rule;
    };
    const Case cases[] = {
        {"SELEC $1::text", "a", Err::QueryFailed, "42601", "syntax error"},
        {"SELECT $1::inet", "not-an-address", Err::QueryFailed, "22P02", "bad inet text"},
        {"SELECT $1::smallint", "40000", Err::QueryFailed, "22003", "smallint overflow"},
        {"SELECT $1::text", std::string("a\0b", 3), Err::InvalidCharacter, "",
         "NUL byte refused before sending, never silently cut"},
        {"SELECT $1::text", "\xff\xfe", Err::QueryFailed, "22021", "invalid UTF-8 refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conn->exec(c.sql, {std::string_view(c.param)}), c.err) << c.rule;
        EXPECT_EQ(conn->lastSqlState(), c.sqlstate) << c.rule;
        EXPECT_FALSE(conn->lastError().empty()) << c.rule;
        EXPECT_FALSE(conn->broken()) << c.rule;
        Result<PgRows> after = conn->query("SELECT 1");
        ASSERT_TRUE(after.ok()) << c.rule << ": next statement runs";
        EXPECT_TRUE(conn->lastError().empty()) << c.rule;
    }
}

TEST(PgRows, TypedReadsReportNullMismatchAndRange) {
    TARVEX_PG_URL_OR_SKIP(scram, "TARVEX_TEST_PG_SCRAM_URL");
    auto conn = connectOrFail(scram);
    ASSERT_TRUE(conn);
    Result<PgRows> r = conn->query(
        "SELECT 9223372036854775807::bigint, (-32768)::smallint, 70000, 2.5::real, NULL::bigint, "
        "'abc'::text, 'NaN'::real, '-Infinity'::float8, 1e300::float8, 3.75::float8, 12.5");
    ASSERT_TRUE(r.ok()) << conn->lastError();
    ASSERT_TRUE(r.value.next());
    const PgRows& row = r.value;
    struct Case {
        Err err;
        Err expected;
        const char* rule;
    };
    const Case cases[] = {
        {row.getI64(0).err, Err::None, "bigint max reads as i64"},
        {row.getI16(1).err, Err::None, "smallint min reads as i16"},
        {row.getI16(2).err, Err::Overflow, "70000 does not fit i16"},
        {row.getI32(2).err, Err::None, "70000 fits i32"},
        {row.getI64(3).err, Err::InvalidCharacter, "a real is not an integer"},
        {row.getI64(4).err, Err::UnexpectedNull, "NULL is not a number"},
        {row.getF32(4).err, Err::UnexpectedNull, "NULL is not a float"},
        {row.getI64(5).err, Err::InvalidCharacter, "text is not a number"},
        {row.getBool(5).err, Err::InvalidCharacter, "text is not a boolean"},
        {row.getF32(8).err, Err::Overflow, "1e300 does not fit f32"},
        {row.getI64(99).err, Err::UnexpectedNull, "column out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err, c.expected) << c.rule;
    EXPECT_EQ(row.getI64(0).value, std::numeric_limits<i64>::max());
    EXPECT_EQ(row.getI16(1).value, -32768);
    EXPECT_EQ(row.getF32(3).value, 2.5f);
    EXPECT_TRUE(row.isNull(4));
    EXPECT_FALSE(row.getText(4).has_value()) << "NULL text is absent";
    EXPECT_TRUE(std::isnan(row.getF32(6).value));
    EXPECT_EQ(row.getF64(7).value, -std::numeric_limits<f64>::infinity());
    EXPECT_EQ(row.getF64(9).value, 3.75);
    EXPECT_EQ(row.getF64(10).value, 12.5) << "numeric reads as a float";
}

TEST(PgTransactions, RollbackLeavesNothingAndCommitKeeps) {
    TARVEX_PG_URL_OR_SKIP(scram, "TARVEX_TEST_PG_SCRAM_URL");
    test::ScratchDatabase db(scram, "txn");
    ASSERT_TRUE(db.ok());
    Result<std::unique_ptr<PgPool>> pool = PgPool::create(db.url(), {.size = 2});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(pool.value->exec("CREATE TABLE t (v integer)"), Err::None);

    auto count = [&] {
        Result<PgRows> r = pool.value->query("SELECT count(*) FROM t");
        return r.ok() && r.value.next() ? r.value.getI64(0).value : -1;
    };
    {
        Result<PgLease> c = pool.value->lease();
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.value->begin(), Err::None);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(c.value->exec("INSERT INTO t VALUES ($1)", {i}), Err::None);
        EXPECT_EQ(count(), 0) << "uncommitted rows are invisible to the other connection";
        ASSERT_EQ(c.value->rollback(), Err::None);
    }
    EXPECT_EQ(count(), 0) << "rollback leaves nothing";
    {
        Result<PgLease> c = pool.value->lease();
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.value->begin(), Err::None);
        ASSERT_EQ(c.value->exec("INSERT INTO t VALUES ($1)", {7}), Err::None);
        EXPECT_NE(c.value->exec("INSERT INTO t VALUES ($1::integer)", {"x"}), Err::None);
        EXPECT_NE(c.value->commit(), Err::None) << "a failed transaction cannot commit";
    }
    EXPECT_EQ(count(), 0) << "a statement failure inside the batch loses the whole batch";
    {
        Result<PgLease> c = pool.value->lease();
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.value->begin(), Err::None);
        ASSERT_EQ(c.value->exec("INSERT INTO t VALUES ($1)", {7}), Err::None);
        ASSERT_EQ(c.value->commit(), Err::None);
    }
    EXPECT_EQ(count(), 1) << "commit keeps";
}

TEST(PgPool, ReleaseRollsBackAnAbandonedTransaction) {
    TARVEX_PG_URL_OR_SKIP(scram, "TARVEX_TEST_PG_SCRAM_URL");
    test::ScratchDatabase db(scram, "abandon");
    ASSERT_TRUE(db.ok());
    Result<std::unique_ptr<PgPool>> pool = PgPool::create(db.url(), {.size = 1});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(pool.value->exec("CREATE TABLE t (v integer)"), Err::None);
    int pid = 0;
    {
        Result<PgLease> c = pool.value->lease();
        ASSERT_TRUE(c.ok());
        pid = c.value->backendPid();
        ASSERT_EQ(c.value->begin(), Err::None);
        ASSERT_EQ(c.value->exec("INSERT INTO t VALUES (1)"), Err::None);
        // Given back without commit or rollback.
    }
    Result<PgLease> c = pool.value->lease();
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(c.value->inTransaction()) << "the next holder starts outside any transaction";
    EXPECT_EQ(c.value->backendPid(), pid) << "rolled back and kept, not thrown away";
    Result<PgRows> r = c.value->query("SELECT count(*) FROM t");
    ASSERT_TRUE(r.ok() && r.value.next());
    EXPECT_EQ(r.value.getI64(0).value, 0);
}

TEST(PgPool, RowsHoldNoConnection) {
    TARVEX_PG_URL_OR_SKIP(scram, "TARVEX_TEST_PG_SCRAM_URL");
    Result<std::unique_ptr<PgPool>> pool =
        PgPool::create(scram, {.size = 1, .acquire_timeout_ms = 200});
    ASSERT_TRUE(pool.ok());
    Result<PgRows> first = pool.value->query("SELECT g FROM generate_series(1, 3) g");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(pool.value->idleCount(), 1u) << "the connection is back while the rows are read";
    Result<PgRows> second = pool.value->query("SELECT g FROM generate_series(4, 5) g");
    ASSERT_TRUE(second.ok()) << errName(second.err) << ": a second cursor on a pool of one";
    i64 sum = 0;
    while (first.value.next()) sum += first.value.getI64(0).value;
    while (second.value.next()) sum += second.value.getI64(0).value;
    EXPECT_EQ(sum, 15);
    EXPECT_EQ(first.value.rowCount(), 3);
    first.value.close();
    EXPECT_FALSE(first.value.next()) << "a closed cursor has no rows";
}

}  // namespace
}  // namespace tarvex
