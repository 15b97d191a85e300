/*
 * Checks the traffic tables kept per direction and tag, with sizes and durations side by side.
 * AddEvent returns a log line and adds to the open interval; LogInterval and LogTotal both end
 * that interval and fold it into the totals. Rows are sorted by total bytes, largest first, and a
 * direction without traffic still prints its header.
 */
#include "instrumenters/net_instrumenter.h"

#include <gtest/gtest.h>

#include <string>

namespace jexobase {
namespace {

std::string header(const std::string& label) {
  return label +
         "NetInstrumenter::tag,num_calls,min_size,max_size,avg_size,total_size,min_dur_ms,"
         "max_dur_ms,avg_dur_ms,total_dur_ms\n";
}

const std::string kEmptyTables = header("Upload") + header("Download");

TEST(NetInstrumenterTest, AddEventLine) {
  NetInstrumenter instrumenter;
  EXPECT_EQ(instrumenter.AddEvent("event", 120, true, 35),
            "AddEvent:: (upload) key: event, size: 120B, dur(ms): 35");
  EXPECT_EQ(instrumenter.AddEvent("sigchain", 0, false, 0),
            "AddEvent:: (download) key: sigchain, size: 0B, dur(ms): 0");
}

TEST(NetInstrumenterTest, IntervalTablesSortByBytesAndFoldIntoTotals) {
  NetInstrumenter instrumenter;
  instrumenter.AddEvent("event", 100, true, 10);
  instrumenter.AddEvent("event", 20, true, 31);
  instrumenter.AddEvent("sigchain", 500, true, 5);
  // The same tag as an upload above, but downloads have a table of their own, so the two sizes are
  // not added up.
  instrumenter.AddEvent("sigchain", 7, false, 5);

  // For "event" the sizes give 120 / 2 = 60 and the durations 41 / 2, truncated to 20. It comes
  // second because 500 bytes outweigh its 120, although it has more calls.
  EXPECT_EQ(instrumenter.LogInterval(),
            header("Upload") + "UploadNetInstrumenter::sigchain,1,500,500,500,500,5,5,5,5\n" +
                "UploadNetInstrumenter::event,2,20,100,60,120,10,31,20,41\n" + header("Download") +
                "DownloadNetInstrumenter::sigchain,1,7,7,7,7,5,5,5,5\n");
  // The interval is over: a second call shows the headers only.
  EXPECT_EQ(instrumenter.LogInterval(), kEmptyTables);

  // Still in the open interval when LogTotal runs, yet counted: 121 / 3 is truncated to 40 and 42
  // / 3 is 14.
  instrumenter.AddEvent("event", 1, true, 1);
  EXPECT_EQ(instrumenter.LogTotal(),
            header("Upload") + "UploadNetInstrumenter::sigchain,1,500,500,500,500,5,5,5,5\n" +
                "UploadNetInstrumenter::event,3,1,100,40,121,1,31,14,42\n" + header("Download") +
                "DownloadNetInstrumenter::sigchain,1,7,7,7,7,5,5,5,5\n");
  // LogTotal ended the interval too.
  EXPECT_EQ(instrumenter.LogInterval(), kEmptyTables);
  instrumenter.AddEvent("kwk", 9, false, 2);
  EXPECT_EQ(instrumenter.LogInterval(), header("Upload") + header("Download") +
                                            "DownloadNetInstrumenter::kwk,1,9,9,9,9,2,2,2,2\n");
}

}  // namespace
}  // namespace jexobase
