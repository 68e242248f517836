// Every fuzz target: one row each. A row names the target, the function
// prefix (bool Fuzz<Prefix>(uint8_t*, size_t, std::string&) runs one input,
// void <Prefix>Corpus(FuzzCorpus&) gives its seeds and tokens) and the shape
// of its inputs (fuzz.h).
#include "fuzz/fuzz.h"

#define TOLMAR_FUZZ_TARGETS(X)                                                    \
  X("property_list", PropertyList, Bytes(4096))                                   \
  X("console_decoder", ConsoleDecoder, Bytes(4096))                               \
  X("tray_answer", TrayAnswer, Bytes(4096))                                       \
  X("tray_progress", TrayProgress, Bytes(400))                                    \
  X("drag_out_list", DragOutList, Record(8192).Writable())                        \
  X("wd_general", WdGeneral, Units16(8192))                                       \
  X("wd_ini", WdIni, Bytes(4096).ViaFile().TimeLimit(30000))                      \
  X("download_rule_match", RuleMatch, Text16(2048))                               \
  X("svorn_sections", SvornSections, Lines16(8192).Writable())                    \
  X("svorn_path", SvornPath, Text16(2048))                                        \
  X("svorn_registry", SvornRegistry, Bytes(4096))                                 \
  X("signature", Signature, Bytes(16384))                                         \
  X("signature_blob", SignatureBlob, Bytes(8192))                                 \
  X("thumbprints", Thumbprints, Units16(2048))                                    \
  X("im_url_extract", ImUrlExtract, Text16(8192))                                 \
  X("im_url_extract_cp936", ImUrlExtract936, Text16(8192))                        \
  X("im_url_text", ImUrlText, Text8(4096).Writable())                            \
  X("hook_points", HookPoints, Bytes(8192).Writable())                           \
  X("url_object", UrlObject, Record(112).Writable())                             \
  X("url_parts", UrlParts, Bytes(2048))                                          \
  X("open_file_name_buffer", OpenFileName, Units16(8192))                        \
  X("open_file_name_buffer_a", OpenFileNameA, Bytes(8192))                       \
  X("drop_list", DropList, Bytes(4096).Writable())                               \
  X("file_formats", FileFormats, Bytes(4096))

#define TOLMAR_FUZZ_DECLARE(name, prefix, shape)           \
  bool Fuzz##prefix(uint8_t*, size_t, std::string&); \
  void prefix##Corpus(FuzzCorpus&);
TOLMAR_FUZZ_TARGETS(TOLMAR_FUZZ_DECLARE)

#define TOLMAR_FUZZ_ROW(name, prefix, shape) {name, Fuzz##prefix, prefix##Corpus, shape},
const FuzzTarget kFuzzTargets[] = {TOLMAR_FUZZ_TARGETS(TOLMAR_FUZZ_ROW)};
const size_t kFuzzTargetCount = sizeof kFuzzTargets / sizeof kFuzzTargets[0];
