// The same cases against both back ends: the database file and a server of
// the test's own.
#include "resultsdb/results_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/file_system.h"
#include "resultsdb/postgres_connection.h"
#include "resultsdb/results_queue.h"
#include "resultsdb/sqlite_connection.h"
#include "testing/store_fixture.h"
#include "testing/test_files.h"

namespace tavrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SampleUut;

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      spec_.kind = StoreSpec::Kind::kSqlite;
      spec_.target = folder_.file("results.sqlite");
    } else {
      std::string reason;
      if (testing::SharedServer(&reason) == nullptr) GTEST_SKIP() << reason;
      spec_.kind = StoreSpec::Kind::kPostgres;
      spec_.target = testing::FreshPostgresDatabase();
      ASSERT_FALSE(spec_.target.empty());
    }
  }

  std::unique_ptr<SqlResultsStore> Open() {
    std::string error;
    auto store = OpenResultsStore(spec_, &error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  static std::vector<std::string> Serials(const std::vector<StoredUut>& uuts) {
    std::vector<std::string> serials;
    for (const auto& u : uuts) serials.push_back(u.serial);
    return serials;
  }

  testing::TempFolder folder_;
  StoreSpec spec_;
};

TEST_P(StoreTest, RecordsComeBackWholeNewestFirstAndOnceUnderTheirKey) {
  auto store = Open();
  ASSERT_TRUE(store);
  const StoredUut a = SampleUut("k1", "1001", "2026-11-15 09:00:00", 3);
  StoredUut b = SampleUut("k2", "1002", "2026-11-15 10:30:00", 20, true);
  // A test that went on twice after the program ended abruptly.
  b.resumed =
      "the test went on at 2026-11-15 10:10:00 after a gap of 0 h 05 min 00 s (checkpoint taken "
      "at 2026-11-15 10:05:00)\nthe test went on at 2026-11-15 10:20:00 after a gap of 0 h 01 min "
      "00 s (checkpoint taken at 2026-11-15 10:19:00)";
  std::string error;
  ASSERT_TRUE(store->record({a, b}, &error)) << error;
  // A retry after a lost acknowledgement: the same keys change nothing.
  ASSERT_TRUE(store->record({a, b}, &error)) << error;

  std::vector<StoredUut> listed;
  ASSERT_TRUE(store->list({}, listed, &error)) << error;
  EXPECT_THAT(Serials(listed), ElementsAre("1002", "1001"));
  EXPECT_EQ(listed[0].checkCount, 20);
  EXPECT_EQ(listed[0].failedCount, 1);
  EXPECT_TRUE(listed[0].checks.empty());

  std::vector<StoredUut> fetched;
  UutFilter bySerial;
  bySerial.serial = "1002";
  ASSERT_TRUE(store->fetch(bySerial, fetched, &error)) << error;
  ASSERT_EQ(fetched.size(), 1u);
  StoredUut expected = b;
  expected.checkCount = 20;
  expected.failedCount = 1;
  EXPECT_EQ(fetched[0], expected);   // every field and every check, in order
  EXPECT_EQ(listed[1].resumed, "");  // a test without a break has no note
  EXPECT_EQ(listed[0].resumed, b.resumed);

  // A reopened store sees the same and migrates nothing again.
  store.reset();
  store = Open();
  ASSERT_TRUE(store->list({}, listed, &error));
  EXPECT_EQ(listed.size(), 2u);
}

TEST_P(StoreTest, FiltersSelectBySerialStationTestVerdictAndDateRange) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<StoredUut> batch;
  batch.push_back(SampleUut("a", "S1", "2026-11-14 23:59:59"));
  batch.push_back(SampleUut("b", "S2", "2026-11-15 00:00:00", 2, true));
  batch.push_back(SampleUut("c", "S1", "2026-11-15 12:00:00"));
  batch.push_back(SampleUut("d", "S3", "2026-11-16 08:00:00"));
  batch[2].station = "rig-2";
  batch[3].testTitle = "Valve test";
  std::string error;
  ASSERT_TRUE(store->record(batch, &error)) << error;

  auto serials = [&](UutFilter f) {
    std::vector<StoredUut> out;
    EXPECT_TRUE(store->list(f, out, &error)) << error;
    return Serials(out);
  };
  UutFilter f;
  f.serial = "S1";
  EXPECT_THAT(serials(f), ElementsAre("S1", "S1"));
  f = {};
  f.station = "rig-2";
  EXPECT_THAT(serials(f), ElementsAre("S1"));
  f = {};
  f.test = "Valve test";
  EXPECT_THAT(serials(f), ElementsAre("S3"));
  f = {};
  f.verdict = "FAIL";
  EXPECT_THAT(serials(f), ElementsAre("S2"));
  // A day alone covers the whole day, both ends included.
  f = {};
  ASSERT_TRUE(NormaliseDateBound("2026-11-15", false, f.from));
  ASSERT_TRUE(NormaliseDateBound("2026-11-15", true, f.to));
  EXPECT_THAT(serials(f), ElementsAre("S1", "S2"));
  f.limit = 1;
  EXPECT_THAT(serials(f), ElementsAre("S1"));
  EXPECT_FALSE(NormaliseDateBound("15-11-2026", false, f.from));

  std::vector<YieldRow> yield;
  ASSERT_TRUE(store->yield({}, yield, &error)) << error;
  ASSERT_EQ(yield.size(), 4u);
  EXPECT_EQ(yield[0].day, "2026-11-16");
  EXPECT_EQ(yield[1].day, "2026-11-15");
  EXPECT_EQ(yield[1].station, "rig-1");
  EXPECT_EQ(yield[1].tested, 1);
  EXPECT_EQ(yield[1].passed, 0);
  EXPECT_EQ(yield[2].station, "rig-2");
  EXPECT_EQ(yield[2].passed, 1);
}

TEST_P(StoreTest, MigrationsRunOnceInOrderAndANewerSchemaIsRefused) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  const int latest = SchemaMigrations().back().number;
  EXPECT_EQ(store->schemaVersion(&error), latest);
  ASSERT_TRUE(store->migrate(&error)) << error;
  SqlRows rows;
  ASSERT_TRUE(store->connection().exec("SELECT version FROM schema_migrations ORDER BY version", {},
                                       &rows, nullptr, &error));
  ASSERT_EQ(rows.size(), SchemaMigrations().size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(SchemaMigrations()[i].number));
  }

  ASSERT_TRUE(store->connection().exec(
      "INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, 'future', 'now')",
      {std::to_string(latest + 1)}, nullptr, nullptr, &error));
  store.reset();
  EXPECT_EQ(OpenResultsStore(spec_, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("knows versions up to " + std::to_string(latest)));
}

TEST_P(StoreTest, AStoreMadeBeforeResumeNotesIsBroughtUpToDateAndItsRecordsRead) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  const StoredUut old = SampleUut("k1", "1001", "2026-11-15 09:00:00", 3);
  ASSERT_TRUE(store->record({old}, &error)) << error;
  // The store as the program before resume notes left it.
  ASSERT_TRUE(store->connection().script("ALTER TABLE uut DROP COLUMN resumed", &error)) << error;
  ASSERT_TRUE(store->connection().exec("DELETE FROM schema_migrations WHERE version = $1",
                                       {std::to_string(SchemaMigrations().back().number)}, nullptr,
                                       nullptr, &error))
      << error;
  store.reset();
  store = Open();
  ASSERT_TRUE(store);
  StoredUut resumed = SampleUut("k2", "1002", "2026-11-15 10:00:00", 2);
  resumed.resumed = "the test went on";
  ASSERT_TRUE(store->record({resumed}, &error)) << error;
  std::vector<StoredUut> fetched;
  ASSERT_TRUE(store->fetch({}, fetched, &error)) << error;
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].resumed, "the test went on");
  EXPECT_EQ(fetched[1].serial, "1001");
  EXPECT_EQ(fetched[1].resumed, "");
  EXPECT_EQ(fetched[1].checks, old.checks);
}

TEST_P(StoreTest, ManyStationsWriteAtOnce) {
  // Stations start together on a fresh database: one migrates, the others
  // wait for it, and every record of every station arrives.
  constexpr int kStations = 4;
  constexpr int kRecords = 30;
  std::vector<std::thread> stations;
  std::vector<std::string> errors(kStations);
  for (int s = 0; s < kStations; ++s) {
    stations.emplace_back([&, s] {
      auto store = OpenResultsStore(spec_, &errors[s], 10000);
      if (!store) return;
      for (int i = 0; i < kRecords; ++i) {
        StoredUut u = SampleUut("st" + std::to_string(s) + "-" + std::to_string(i),
                                std::to_string(s * 1000 + i), "2026-11-15 10:00:00", 5);
        u.station = "rig-" + std::to_string(s);
        if (!store->record({u}, &errors[s])) return;
      }
    });
  }
  for (auto& t : stations) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto store = Open();
  std::vector<YieldRow> yield;
  std::string error;
  ASSERT_TRUE(store->yield({}, yield, &error)) << error;
  ASSERT_EQ(yield.size(), static_cast<size_t>(kStations));
  for (const auto& row : yield) EXPECT_EQ(row.tested, kRecords);
}

TEST_P(StoreTest, TextThatIsNotUtf8IsConvertedAndAValueOutOfRangeIsRefusedForItsContent) {
  auto store = Open();
  ASSERT_TRUE(store);
  StoredUut typed = SampleUut("k1", "caf\xE9-1", "2026-11-15 09:00:00", 2);
  typed.description =
      "caf\xE9 \x80 5\xB0"
      "C";  // typed in Windows-1252
  typed.checks[1].message = "\xB1 2";
  std::string error;
  ASSERT_TRUE(store->record({typed}, &error)) << error;
  std::vector<StoredUut> fetched;
  ASSERT_TRUE(store->fetch({}, fetched, &error)) << error;
  ASSERT_EQ(fetched.size(), 1u);
  // As the trace converts it, in both back ends.
  EXPECT_EQ(fetched[0].serial, "caf\u00E9-1");
  EXPECT_EQ(fetched[0].description, "caf\u00E9 \u20AC 5\u00B0C");
  EXPECT_EQ(fetched[0].checks[1].message, "\u00B1 2");

  // A connection that fails for what it was given says so; one that fails
  // for the state of the store does not.
  EXPECT_FALSE(store->refusedContent());
  StoredUut huge = SampleUut("k2", "2", "2026-11-15 09:00:00", 1);
  huge.checks[0].value = "1e400";
  const bool taken = store->record({huge}, &error);
  if (GetParam() == "postgresql") {
    EXPECT_FALSE(taken);
    EXPECT_TRUE(store->refusedContent()) << error;
  }
}

// Queries need read access only: a store that is up to date opens without
// writing (a database file opened for reading, a server account that may
// only SELECT). A new database file and the queue's journal are for their
// owner alone.
TEST_P(StoreTest, AnUpToDateStoreOpensWithReadAccessOnly) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->record({SampleUut("k1", "1", "2026-11-15 09:00:00", 2)}, &error)) << error;
  std::unique_ptr<SqlResultsStore> reader;
  if (GetParam() == "sqlite") {
    store.reset();
    SqliteOptions readOnly;
    readOnly.readOnly = true;
    auto connection = OpenSqlite(spec_.target, readOnly, &error);
    ASSERT_TRUE(connection) << error;
    reader = std::make_unique<SqlResultsStore>(std::move(connection));
    ASSERT_TRUE(reader->migrate(&error)) << error;

    struct stat st {};
    ASSERT_EQ(::stat(spec_.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    ResultsQueue queue(testFiles(), folder_.file(std::string(kQueueFileName)));
    ASSERT_TRUE(queue.append(SampleUut("k2", "2", "2026-11-15 09:00:00", 1), &error)) << error;
    ASSERT_EQ(::stat(queue.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  } else {
    static int readers = 0;
    const std::string role =
        "reader_" + std::to_string(::getpid()) + "_" + std::to_string(++readers);
    ASSERT_TRUE(store->connection().script("CREATE ROLE " + role +
                                               " LOGIN; GRANT USAGE ON SCHEMA "
                                               "public TO " +
                                               role +
                                               "; GRANT SELECT ON ALL TABLES IN "
                                               "SCHEMA public TO " +
                                               role,
                                           &error))
        << error;
    reader = OpenResultsStore({StoreSpec::Kind::kPostgres, spec_.target + " user=" + role}, &error);
    ASSERT_TRUE(reader) << error;
  }
  std::vector<StoredUut> listed;
  ASSERT_TRUE(reader->list({}, listed, &error)) << error;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key, "k1");
}

TEST(SqliteStore, ACommitIsOnTheDiskBeforeItReturns) {
  testing::TempFolder folder;
  std::string error;
  auto store = OpenResultsStore({StoreSpec::Kind::kSqlite, folder.file("results.sqlite")}, &error);
  ASSERT_TRUE(store) << error;
  SqlRows rows;
  ASSERT_TRUE(store->connection().exec("PRAGMA synchronous", {}, &rows, nullptr, &error));
  EXPECT_EQ(rows.at(0).at(0), "2");  // FULL: the log is flushed at every commit
}

INSTANTIATE_TEST_SUITE_P(BackEnds, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(StoreSpec, NamesTheFileTheServerOrNothingAndNeverShowsAPassword) {
  StoreSpec spec;
  std::string error;
  ASSERT_TRUE(ParseStoreSpec("", "/data root", spec, &error));
  EXPECT_EQ(spec.kind, StoreSpec::Kind::kSqlite);
  EXPECT_EQ(spec.target, "/data root/results.sqlite");
  ASSERT_TRUE(ParseStoreSpec("sqlite:/x/r.db", "/d", spec, &error));
  EXPECT_EQ(spec.target, "/x/r.db");
  ASSERT_TRUE(ParseStoreSpec("off", "/d", spec, &error));
  EXPECT_EQ(spec.kind, StoreSpec::Kind::kOff);
  EXPECT_FALSE(ParseStoreSpec("mysql", "/d", spec, &error));

  for (const std::string conninfo :
       {"postgresql://plant:Hunter2Secret@127.0.0.1:1/results?connect_timeout=1",
        "host=/nonexistent/tavrix user=plant password=Hunter2Secret dbname=results"}) {
    ASSERT_TRUE(ParseStoreSpec(conninfo, "/d", spec, &error));
    EXPECT_EQ(spec.kind, StoreSpec::Kind::kPostgres);
    EXPECT_THAT(DescribeStoreSpec(spec), Not(HasSubstr("Hunter2Secret")));
    EXPECT_THAT(DescribeStoreSpec(spec), HasSubstr("user=plant"));
    EXPECT_EQ(OpenResultsStore(spec, &error), nullptr);
    EXPECT_THAT(error, Not(HasSubstr("Hunter2Secret")));
    EXPECT_THAT(error, HasSubstr("dbname=results"));
  }
  // A string that cannot be read is not shown at all: it may hold anything.
  EXPECT_EQ(RedactConninfo("host=x password='Hunter2Secret"),
            "(a connection string that cannot be read)");
}

// A message of the server's library is shown with the password's field
// masked, not every place its text happens to appear: a short password
// masked in "connection" would give it away.
TEST(PostgresMessages, MaskThePasswordFieldNotItsText) {
  EXPECT_EQ(MaskPassword("connection to server failed", "ne"), "connection to server failed");
  EXPECT_EQ(MaskPassword("invalid connection option in \"host=x password=ne user=p\"", "ne"),
            "invalid connection option in \"host=x password=*** user=p\"");
  EXPECT_EQ(MaskPassword("bad: password='it\\'s quoted' dbname=r", "it's quoted"),
            "bad: password=*** dbname=r");
  EXPECT_EQ(MaskPassword("cannot parse postgresql://plant:se@cret@host:5/db", "se@cret"),
            "cannot parse postgresql://plant:***@host:5/db");
  EXPECT_EQ(MaskPassword("PASSWORD=abc", "abc"), "PASSWORD=***");
  // A long one is masked wherever it stands.
  EXPECT_EQ(MaskPassword("near \"Hunter2Secret\"", "Hunter2Secret"), "near \"***\"");
}

}  // namespace
}  // namespace tavrix
