/*
 * Feeds a settings text through ReadRecorderSettings from memory and checks both the fields and
 * the exact list of problems. Good and bad lines for the same key are mixed, so the test also
 * shows that a bad line leaves the earlier value alone.
 */
#include "recorder/recorder_settings.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

recorder::RecorderSettings Read(const std::string& text, std::vector<std::string>* problems) {
  // The stream reads straight from text's own bytes, so it has to be closed before text goes away;
  // mode "r" means they are not written to.
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  recorder::RecorderSettings settings;
  recorder::ReadRecorderSettings(file, &settings, problems);
  fclose(file);
  return settings;
}

TEST(RecorderSettings, EveryKeyAndItsMistakes) {
  std::vector<std::string> problems;
  const recorder::RecorderSettings settings = Read(
      "folder = /srv/video\n"
      "format = mkv\n"
      "segment = 600\n"
      "record = door\n"
      "record = yard\n"
      "record = ../up\n"
      "retry = 3\n"
      "late_ms = 250\n"
      "write_delay_ms = 5\n"
      "format = avi\n"
      "segment = -1\n"
      "speed = fast\n",
      &problems);
  EXPECT_EQ("/srv/video", settings.folder);
  EXPECT_EQ("matroska", settings.format);
  EXPECT_EQ("mkv", settings.extension);
  EXPECT_EQ(600, settings.segmentSeconds);
  EXPECT_TRUE(settings.Wants("door"));
  EXPECT_TRUE(settings.Wants("yard"));
  EXPECT_FALSE(settings.Wants("gate"));
  EXPECT_EQ(3, settings.retrySeconds);
  EXPECT_EQ(250, settings.lateMillis);
  EXPECT_EQ(5, settings.writeDelayMillis);
  // Problems come in file order with lines counted from 1; 604800 is 7 * 86400, the limit for
  // segment.
  const std::vector<std::string> want = {
      "line 6: \"../up\" is not an input name",
      "line 10: format is mp4 or matroska, not \"avi\"",
      "line 11: segment is a number from 0 to 604800, not \"-1\"",
      "line 12: unknown key \"speed\"",
  };
  EXPECT_EQ(want, problems);
  // With no record line the set is empty, and every name is wanted.
  EXPECT_TRUE(recorder::RecorderSettings().Wants("anything"));
}

}  // namespace
