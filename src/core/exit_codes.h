// The program's exit codes. Codes of 99 and above mean the run failed.
#pragma once

enum ExitCode : int {
  kUsageShown = 99,
  kCloseFailed = 100,
  kInvalidParameter = 101,
  kConfigNotFound = 102,
  kTooManyKeywords = 103,
  kTooFewKeywords = 104,
  kTooManyKeywordSets = 105,
  kKeywordLineTooLong = 106,
  kCheckerLineTooLong = 107,  // CHK_CMD_LINE holds more than 15 tokens
  kOutOfMemory = 110,
  kLogOpenFailed = 111,
  kDatabaseOpenFailed = 114,
  kCommandLineFileFailed = 115,
  kNameListOpenFailed = 117,
  kDatabaseFormatInvalid = 120,
  kCheckFileOpenFailed = 200,
};
