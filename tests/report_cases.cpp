/*
 * Builds a list of report runs, sets a fake firmware up for one of them and compares what the
 * firmware recorded with what the case expects. Small helpers compose the expected console output
 * as a list with one text per OutputString call, so the borders between calls are part of the
 * expectation. A caller goes through Prepare, runs the report on the table it returns, and hands
 * the same case and firmware to Mismatches with the status that came back. Mismatches reads the
 * firmware's recorded calls, so it has to come after the run.
 */
#include "tests/report_cases.h"

#include <cstdio>

namespace {

std::u16string Repeat(std::u16string_view Piece, size_t Times) {
  std::u16string Text;
  for (size_t I = 0; I < Times; ++I) Text += Piece;
  return Text;
}

// Packs the major into the upper 16 bits and the minor into the lower: Rev(2, 70) is 0x20046. The
// minor is or-ed in unmasked, so one above 0xFFFF would change the major.
uint32_t Rev(uint32_t Major, uint32_t Minor) { return Major << 16 | Minor; }

// The report up to the load options line, for revision text Revision.
std::vector<std::u16string> Head(std::u16string Revision) {
  // The revision stays a text of its own because each element stands for one console call. An
  // empty Revision still leaves an empty element, so a call with no characters is expected then.
  return {u"Hello, world!\n", u"Running on UEFI ", std::move(Revision), u"\n"};
}

// A is a copy that gets extended, so lists such as None and Failed can be used for many cases.
std::vector<std::u16string> Join(std::vector<std::u16string> A, const std::vector<std::u16string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// An empty Shown still counts as a call: the EmptyText row expects three texts with an empty one
// in the middle.
std::vector<std::u16string> OptionsLine(const std::u16string& Shown) {
  return {u"Load options: ", Shown, u"\n"};
}

// The size is in bytes and counts the terminator: u"x" becomes two characters and size 4.
LoadOptionsShape Terminated(const std::u16string& Text) {
  std::u16string Chars = Text + u'\0';
  return {false, Chars, static_cast<uint32_t>(Chars.size() * 2)};
}

const LoadOptionsShape NoOptions = {false, u"", 0};

// The longest result is "0x", 16 digits and the terminator, 19 characters, which fits.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace

// The cases are filled by position, in the order of ReportCase's fields: the two statuses before
// the expected texts are HandleProtocol's and Exit's result. Behind the texts come
// OptionsInPieces, ExpectedExit and OutputStringResult; those left out keep their defaults, which
// describe a successful run.
std::vector<ReportCase> ReportCases() {
  std::vector<ReportCase> Cases;
  const auto None = OptionsLine(u"<none>");

  Cases.push_back({"NormalRun", Rev(2, 70),
                   {EFI_ACPI_20_TABLE_GUID, SMBIOS_TABLE_GUID, DEVICETREE_TABLE_GUID},
                   Terminated(u"fs0:\\hello.efi -v"), EFI_SUCCESS, EFI_SUCCESS,
                   Join(Join(Head(u"2.7"), {u"Have ACPI 2.0 table\n", u"Have SMBIOS table\n", u"Have device tree\n"}),
                        OptionsLine(u"fs0:\\hello.efi -v"))});

  // Revision text: the major digit, the tens digit, the update digit when it
  // is not 0, and no carry from one digit into the next.
  struct RevisionRow { uint32_t Revision; std::u16string Text; };
  // The digits are the minor divided by 10 and its remainder, each added to U+0030. Minor 109
  // gives 10 and 9, and 10 shows as ':', the character behind '9'. Minor 0xFFFF is 65535, so 6553
  // and 5. Major 0xFFCF lands on 0xFFFF exactly, and 0xFFD1 wraps to U+0001.
  const RevisionRow Revisions[] = {
      {Rev(2, 70), u"2.7"},   {Rev(2, 31), u"2.3.1"}, {Rev(2, 0), u"2.0"},
      {Rev(2, 5), u"2.0.5"},  {Rev(1, 10), u"1.1"},   {Rev(1, 2), u"1.0.2"},
      {Rev(10, 0), u":.0"},   {Rev(2, 100), u"2.:"},  {Rev(2, 109), u"2.:.9"},
      {Rev(0, 0), u"0.0"},    {Rev(2, 0xFFFF), std::u16string(u"2.") + char16_t(u'0' + 6553) + u".5"},
      {Rev(0xFFCF, 10), std::u16string(1, char16_t(0xFFFF)) + u".1"},
      {Rev(0xFFD0, 70), u""},  // U+0030 plus the major wraps to U+0000: nothing shows
      {Rev(0xFFD1, 70), std::u16string(1, char16_t(1)) + u".7"},
  };
  // The hexadecimal revision keeps the names of the rows apart, as in Revision0x20046. Tables and
  // options stay empty, so that the revision text is what varies.
  for (const RevisionRow& Row : Revisions) {
    Cases.push_back({"Revision" + Hex(Row.Revision), Row.Revision, {}, NoOptions, EFI_SUCCESS, EFI_SUCCESS,
                     Join(Head(Row.Text), None)});
  }

  // The configuration table scan.
  Cases.push_back({"EmptyTable", Rev(2, 70), {}, NoOptions, EFI_SUCCESS, EFI_SUCCESS, Join(Head(u"2.7"), None)});
  // The lines follow the order of the table and a repeated GUID is reported again, so a scan that
  // stops at a first match or looks for each GUID in turn fails here.
  Cases.push_back({"TableOrderAndDuplicates", Rev(2, 70),
                   {DEVICETREE_TABLE_GUID, SMBIOS_TABLE_GUID, DEVICETREE_TABLE_GUID, EFI_ACPI_20_TABLE_GUID,
                    SMBIOS_TABLE_GUID},
                   NoOptions, EFI_SUCCESS, EFI_SUCCESS,
                   Join(Join(Head(u"2.7"), {u"Have device tree\n", u"Have SMBIOS table\n", u"Have device tree\n",
                                            u"Have ACPI 2.0 table\n", u"Have SMBIOS table\n"}),
                        None)});
  // These two differ from a known GUID in one bit at either end of its 16 bytes, which catches a
  // comparison that leaves out the last or the first byte. The lowest byte of Data1 is the first
  // one in little-endian memory.
  EFI_GUID LastByteOff = EFI_ACPI_20_TABLE_GUID;
  LastByteOff.Data4[7] ^= 1;
  EFI_GUID FirstByteOff = DEVICETREE_TABLE_GUID;
  FirstByteOff.Data1 ^= 0x80;
  EFI_GUID MiddleByteUp = SMBIOS_TABLE_GUID;  // one byte between, larger than the table's
  MiddleByteUp.Data3 += 1;
  Cases.push_back({"UnrecognisedTables", Rev(2, 70),
                   {EFI_ACPI_10_TABLE_GUID, SMBIOS3_TABLE_GUID, LastByteOff, FirstByteOff, MiddleByteUp, EFI_GUID{}},
                   NoOptions, EFI_SUCCESS, EFI_SUCCESS, Join(Head(u"2.7"), None)});

  // Every shape of load options. A buffer holds exactly Size bytes.
  struct OptionsRow { std::string Name; LoadOptionsShape Shape; std::u16string Shown; bool InPieces; };
  const std::u16string Long = Repeat(u"0123456789abcdeF", 2048);  // 64 KiB, no U+0000
  // InPieces is set where no terminator lies within the whole characters of Size. Size 5 holds two
  // characters and half of a third, so "ab" is shown; size 7 still covers the terminator at bytes
  // 4 and 5. Long.substr(1) has 32767 characters, which with the terminator make 65536 bytes
  // again. Texts with a U+0000 inside are built with an explicit length, since a plain literal
  // would end there.
  const OptionsRow OptionRows[] = {
      {"Terminated", Terminated(u"-v --all"), u"-v --all", false},
      {"SizeZeroNotNull", {false, u"abc", 0}, u"<none>", false},
      {"NullWithSize", {true, u"abc", 6}, u"<none>", false},
      {"EmptyText", Terminated(u""), u"", false},
      {"TerminatorMidBuffer", {false, std::u16string(u"ab\0cd", 5), 10}, u"ab", false},
      {"NoTerminatorWithinSize", {false, u"abcd", 8}, u"abcd", true},
      {"OddSize", {false, u"abc", 5}, u"ab", true},
      {"OddSizeOne", {false, u"a", 1}, u"", true},
      {"OddSizeAfterTerminator", {false, std::u16string(u"ab\0c", 4), 7}, u"ab", false},
      {"Unterminated64KiB", {false, Long, 65536}, Long, true},
      {"Terminated64KiB", Terminated(Long.substr(1)), Long.substr(1), false},
      {"TerminatedOddAddress", {false, std::u16string(u"odd\0", 4), 8, true}, u"odd", false},
      {"UnterminatedOddAddress", {false, u"odd", 6, true}, u"odd", true},
  };
  for (const OptionsRow& Row : OptionRows) {
    Cases.push_back({"LoadOptions" + Row.Name, Rev(2, 70), {}, Row.Shape, EFI_SUCCESS, EFI_SUCCESS,
                     Join(Head(u"2.7"), OptionsLine(Row.Shown)), Row.InPieces});
  }

  // HandleProtocol failing, with an error or with a warning, skips the table
  // scan and the options line; Exit gets the status as it came.
  const auto Failed = Join(Head(u"2.7"), {u"Cannot open loaded image protocol\n"});
  // The table and the options are there to be skipped: a report that went on after the failure
  // would show them in extra console calls.
  Cases.push_back({"HandleProtocolError", Rev(2, 70), {EFI_ACPI_20_TABLE_GUID}, Terminated(u"x"), EFI_UNSUPPORTED,
                   EFI_SUCCESS, Failed, false, EFI_UNSUPPORTED});
  Cases.push_back({"HandleProtocolWarning", Rev(2, 70), {DEVICETREE_TABLE_GUID}, Terminated(u"x"),
                   EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS, Failed, false, EFI_WARN_UNKNOWN_GLYPH});

  // Exit returning, with a status of its own that must not replace ours.
  Cases.push_back({"ExitReturnsSuccessRoad", Rev(2, 70), {SMBIOS_TABLE_GUID}, NoOptions, EFI_SUCCESS,
                   EFI_INVALID_PARAMETER, Join(Join(Head(u"2.7"), {u"Have SMBIOS table\n"}), None)});
  // The reverse of the case before: Exit hands back success while the run failed, and the report
  // must still return EFI_UNSUPPORTED.
  Cases.push_back({"ExitReturnsFailureRoad", Rev(2, 70), {}, NoOptions, EFI_UNSUPPORTED, EFI_SUCCESS, Failed,
                   false, EFI_UNSUPPORTED});

  // A console that fails every call, with an error or a warning, still gets the whole report, the
  // options a character at a time too, and changes neither the run nor its status.
  for (const EFI_STATUS Console : {EFI_DEVICE_ERROR, EFI_WARN_UNKNOWN_GLYPH}) {
    Cases.push_back({"ConsoleFails" + Hex(Console), Rev(2, 70), {DEVICETREE_TABLE_GUID, SMBIOS_TABLE_GUID},
                     {false, u"abcd", 8}, EFI_SUCCESS, EFI_SUCCESS,
                     Join(Join(Head(u"2.7"), {u"Have device tree\n", u"Have SMBIOS table\n"}), OptionsLine(u"abcd")),
                     true, EFI_SUCCESS, Console});
  }
  return Cases;
}

// Only the inputs of the case reach the firmware. What is expected stays in the case for
// Mismatches, and Install runs after the settings are made.
EFI_SYSTEM_TABLE* Prepare(FakeFirmware& Firmware, const ReportCase& Case) {
  Firmware.Revision = Case.Revision;
  Firmware.Tables = Case.Tables;
  Firmware.HandleProtocolStatus = Case.HandleProtocolStatus;
  Firmware.ExitResult = Case.ExitResult;
  Firmware.OutputStringResult = Case.OutputStringResult;
  Firmware.SetLoadOptions(Case.Options);
  return Firmware.Install();
}

// Collects the differences instead of stopping at the first, so one failing run shows its console,
// protocol and exit errors together.
std::vector<std::string> Mismatches(const ReportCase& Case, FakeFirmware& Firmware, EFI_STATUS Returned) {
  std::vector<std::string> Found;
  // The brackets make the borders between calls and empty texts visible in a message.
  auto Calls = [](const std::vector<std::u16string>& Texts) {
    std::string Out;
    for (const auto& Text : Texts) Out += "[" + Printable(Text) + "]";
    return Out;
  };
  std::vector<std::u16string> Shown;
  for (const auto& Call : Firmware.Output) {
    Shown.push_back(Call.Text);
    if (Call.This != Firmware.Console()) Found.push_back("OutputString called with another protocol instance");
  }
  std::u16string Whole;
  for (const auto& Text : Case.Expected) Whole += Text;
  // In pieces, the joined texts must agree; otherwise the number of calls and the text of each
  // must too.
  if (Case.OptionsInPieces ? Firmware.ConsoleText() != Whole : Shown != Case.Expected) {
    std::string Have = Calls(Shown), Want = Calls(Case.Expected);
    // Without the cut a mismatch in a 64 KiB case would fill the log.
    if (Have.size() > 400) Have = Have.substr(0, 400) + "...";
    if (Want.size() > 400) Want = Want.substr(0, 400) + "...";
    Found.push_back("console shows " + Have + ", expected " + Want);
  }
  // The count is checked first because the details below read element 0.
  if (Firmware.HandleProtocolCalls.size() != 1) {
    Found.push_back("HandleProtocol called " + std::to_string(Firmware.HandleProtocolCalls.size()) + " times");
  } else {
    const auto& Call = Firmware.HandleProtocolCalls[0];
    if (Call.Handle != Firmware.ImageHandle()) Found.push_back("HandleProtocol asked of another handle");
    if (!SameGuid(Call.Protocol, EFI_LOADED_IMAGE_PROTOCOL_GUID)) Found.push_back("HandleProtocol asked another GUID");
    if (!Call.HasInterfacePlace) Found.push_back("HandleProtocol given no place for the interface");
  }
  if (Firmware.ExitCalls.size() != 1) {
    Found.push_back("Exit called " + std::to_string(Firmware.ExitCalls.size()) + " times");
  } else {
    const auto& Call = Firmware.ExitCalls[0];
    if (Call.ImageHandle != Firmware.ImageHandle()) Found.push_back("Exit given another handle");
    if (Call.ExitStatus != Case.ExpectedExit) {
      Found.push_back("Exit status " + Hex(Call.ExitStatus) + ", expected " + Hex(Case.ExpectedExit));
    }
    if (Call.ExitDataSize != 0 || Call.ExitData != nullptr) Found.push_back("Exit given exit data");
    // The call recorded how many outputs came before it. A larger total at the end means that the
    // report wrote on after Exit had returned.
    if (Call.OutputCallsBefore != Firmware.Output.size()) Found.push_back("console written after Exit");
  }
  // Exit returns in these runs, so the report's own return value can be seen; it must be the
  // status given to Exit, not the one Exit returned.
  if (Returned != Case.ExpectedExit) {
    Found.push_back("returned " + Hex(Returned) + ", expected " + Hex(Case.ExpectedExit));
  }
  return Found;
}
