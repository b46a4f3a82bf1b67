// save_db: the table, which runs leave a row, and what the row holds.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>

#include "fixtures/fixtures.hpp"
#include "img_util/errors.hpp"
#include "img_util/facade/images.hpp"
#include "img_util/facade/run_log.hpp"
#include "img_util/module.hpp"
#include "run_history.hpp"
#include "support/sqlite_db.hpp"

namespace img_util::test {
namespace {

// One row of image_logs, with its integer columns first and its two text columns last.
struct Row {
  int64_t ctime, flags, maskcount, compresscount, second;
  std::string folder, records;
};

class SaveDb : public ::testing::Test {
 protected:
  std::string db_path() const { return basedir() + "/quorvane.sqlite3"; }
  // Reads every image_logs row in insertion order. The brace list follows Row's field order, not
  // the select's, so folder (column 1) and records (column 6) come last.
  std::vector<Row> rows() {
    Database db(db_path());
    Statement q = db.prepare(
        "select ctime, folder, flags, maskcount, compresscount, second, records from image_logs "
        "order by rowid");
    std::vector<Row> out;
    while (q.step())
      out.push_back({q.column_int(0), q.column_int(2), q.column_int(3), q.column_int(4),
                     q.column_int(5), q.column_text(1), q.column_text(6)});
    return out;
  }
  // A run config for one folder whose result counts are set. The 2 given to base_config is the
  // flags value that the tests later read back.
  Value run_record(int masks, int compressed) {
    Value d = base_config("/srv/sites/图片", 2);
    d.set("masktext", "水印");
    d.at("result").set("maskcount", masks);
    d.at("result").set("compresscount", compressed);
    return d;
  }
  TempDir tmp;
};

// Zero masks and zero compressions still create the database and the table with this exact schema,
// but write no row.
TEST_F(SaveDb, NothingCountedLeavesOnlyTheEmptyTable) {
  IMAGES().save_db(run_record(0, 0));
  ASSERT_TRUE(fs::exists(db_path()));
  Database db(db_path());
  Statement q = db.prepare("select sql from sqlite_master where name = 'image_logs'");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.column_text(0),
            "CREATE TABLE image_logs\n            (\n            ctime INT,\n"
            "            folder CHAR,\n            flags INT,\n            maskcount INT,\n"
            "            compresscount INT,\n            second INT,\n            records TEXT )");
  EXPECT_TRUE(rows().empty());
}

TEST_F(SaveDb, RowHoldsTheRunAndItsRecordAsPythonWouldWriteIt) {
  Value d = run_record(3, 0);
  d.at("result").set("ctime", 100.9);
  IMAGES().save_db(d);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // A float ctime is truncated: 100.9 is stored as 100.
  EXPECT_EQ(r[0].ctime, 100);
  EXPECT_EQ(r[0].folder, "/srv/sites/图片");
  EXPECT_EQ(r[0].flags, 2);
  EXPECT_EQ(r[0].maskcount, 3);
  EXPECT_EQ(r[0].compresscount, 0);
  // second is the current time minus the stored ctime. If now is 5000, the expected value is 4900,
  // with two seconds allowed for the clock to tick.
  const int64_t expected_second = static_cast<int64_t>(std::time(nullptr)) - 100;
  EXPECT_LE(std::llabs(r[0].second - expected_second), 2);
  EXPECT_EQ(r[0].records, to_json(d));
  EXPECT_NE(r[0].records.find(R"("masktext": "\u6c34\u5370")"), std::string::npos);
  EXPECT_NE(r[0].records.find(R"("ctime": 100.9)"), std::string::npos);
}

// There is no de-duplication: the same record saved twice gives two identical rows.
TEST_F(SaveDb, EachCallAppendsARow) {
  Value d = run_record(0, 2);
  IMAGES().save_db(d);
  IMAGES().save_db(d);
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].records, r[1].records);
}

// read_run_log tells apart no file, a file without image_logs, and a populated log. It lists the
// newest ctime first and returns the counts as strings.
TEST_F(SaveDb, ReaderTellsAMissingLogATablelessOneAndTheRunsNewestFirst) {
  EXPECT_EQ(read_run_log().state, RunLog::State::Missing);
  {
    Database db(db_path());
    db.exec("create table other (x INT)");
  }
  EXPECT_EQ(read_run_log().state, RunLog::State::NoTable);

  Value older = run_record(1, 0);
  older.at("result").set("ctime", 1000);
  Value newer = run_record(0, 3);
  newer.at("result").set("ctime", 2000);
  IMAGES().save_db(older);
  IMAGES().save_db(newer);
  const RunLog log = read_run_log();
  EXPECT_EQ(log.state, RunLog::State::Present);
  EXPECT_EQ(log.path, db_path());
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_EQ(log.runs[0].ctime, 2000);
  EXPECT_EQ(log.runs[0].compresscount, "3");
  EXPECT_EQ(log.runs[0].maskcount, "0");
  EXPECT_EQ(log.runs[0].flags, "2");
  EXPECT_EQ(log.runs[0].folder, "/srv/sites/图片");
  EXPECT_EQ(log.runs[1].ctime, 1000);
  EXPECT_EQ(log.runs[1].maskcount, "1");
}

TEST_F(SaveDb, CtimeConversion) {
  const struct {
    Value ctime;
    int64_t stored;
  } ok[] = {{Value("123"), 123}, {Value(" 77 "), 77}, {Value(-5.7), -5}, {Value(true), 1}};
  for (const auto& c : ok) {
    Value d = run_record(1, 0);
    d.at("result").set("ctime", c.ctime);
    IMAGES().save_db(d);
    EXPECT_EQ(rows().back().ctime, c.stored) << py_repr(c.ctime);
  }
  const size_t before = rows().size();
  // A non-integer string, an empty string and NaN each raise ValueError.
  for (const Value& bad : std::vector<Value>{Value("12.5"), Value(""), Value(std::nan(""))}) {
    Value d = run_record(1, 0);
    d.at("result").set("ctime", bad);
    EXPECT_THROW(IMAGES().save_db(d), ValueError) << py_repr(bad);
  }
  Value d = run_record(1, 0);
  d.at("result").set("ctime", Value());
  EXPECT_THROW(IMAGES().save_db(d), TypeError);
  // None of the rejected ctimes wrote a row.
  EXPECT_EQ(rows().size(), before);
}

// A missing config key raises KeyError, and a bytes value that JSON cannot hold raises TypeError.
// Neither leaves a row.
TEST_F(SaveDb, MissingKeysAndUnwritableRecordsWriteNoRow) {
  Value d = run_record(1, 1);
  d.erase("maskmode");
  EXPECT_THROW(IMAGES().save_db(d), KeyError);
  Value e = run_record(1, 1);
  e.set("raw", Bytes{"x"});
  EXPECT_THROW(IMAGES().save_db(e), TypeError);
  EXPECT_TRUE(rows().empty());
}

TEST_F(SaveDb, MissingPluginDirIsAnError) {
  // With the plugin directory missing, save_db raises DatabaseError.
  set_plugin_dir(tmp / "nowhere");
  EXPECT_THROW(IMAGES().save_db(run_record(1, 1)), DatabaseError);
  // Restores the fixture's plugin directory for the tests that follow.
  set_plugin_dir(tmp.plugin());
}

}  // namespace
}  // namespace img_util::test
