// Walks the first 32 bytes of every exported function of a set of system
// DLLs with the module's instruction decoder and writes what it found, so a
// script can hold the boundaries against an independent disassembler.
//
// decoder_walk.exe OUTDIR [SEED COUNT]
//   OUTDIR\<dll>.bin  per function: 48 code bytes, then 32 bytes of nop
//                     padding that resynchronises a linear disassembly
//   OUTDIR\<dll>.txt  "F offset name" per function, then "I offset length" per
//                     accepted instruction, or "R offset" where it stopped
//                     (offsets in hex, as objdump prints them)
//   OUTDIR\random.bin, random.txt
//                     the same for COUNT random encodings made from SEED
//                     (default 420000 from a fixed seed): prefixes, REX,
//                     opcode maps and operand bytes drawn so that unusual
//                     combinations (0x66 with REX.W, say) come up often;
//                     only each record's first instruction is listed
// Also checks that the decoder and the relocation accept the entry of every
// function the module patches; the exit code is the number that fail.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hook/framework/engine/relocate.h"
#include "hook/framework/engine/x64_decoder.h"

namespace {

const size_t kWalkBytes = 32;
const size_t kCodeBytes = 48;
const size_t kPadBytes = 32;

const char* const kDlls[] = {"ntdll",   "kernelbase", "kernel32", "user32",  "gdi32",
                             "shell32", "shlwapi",    "ole32",    "comdlg32"};

struct Patched {
  const wchar_t* dll;
  const char* name;
};

const Patched kPatched[] = {
    {L"kernelbase", "MoveFileExW"},   {L"kernel32", "MoveFileExW"},   {L"kernel32", "MoveFileW"},
    {L"kernel32", "DeleteFileW"},     {L"kernel32", "CopyFileW"},     {L"kernel32", "CreateFileW"},
    {L"kernel32", "CloseHandle"},     {L"ntdll", "NtCreateFile"},     {L"ntdll", "NtClose"},
    {L"ntdll", "LdrLoadDll"},         {L"user32", "RegisterClassW"},  {L"shell32", "ShellExecuteExW"},
    {L"kernel32", "CreateProcessW"},  {L"kernel32", "GetPrivateProfileStringW"},
    {L"ole32", "DoDragDrop"},         {L"ole32", "OleSetClipboard"},  {L"ole32", "RegisterDragDrop"},
    {L"shell32", "DragQueryFileW"},   {L"ole32", "OleGetClipboard"},  {L"user32", "GetClipboardData"},
    {L"comdlg32", "GetOpenFileNameW"}, {L"shell32", "SHBrowseForFolderW"}, {L"user32", "ShowWindow"},
    {L"user32", "CreateWindowExW"},
};

struct Export {
  DWORD rva;
  DWORD avail;  // bytes to the end of its section
  std::string name;
};

const IMAGE_NT_HEADERS* Headers(const BYTE* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

// Bytes from rva to the end of the executable section holding it, or 0.
DWORD ExecutableBytesAt(const BYTE* base, DWORD rva) {
  const IMAGE_NT_HEADERS* nt = Headers(base);
  const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s) {
    const DWORD size = std::max(s->Misc.VirtualSize, s->SizeOfRawData);
    if (rva >= s->VirtualAddress && rva < s->VirtualAddress + size) {
      return (s->Characteristics & IMAGE_SCN_MEM_EXECUTE) ? s->VirtualAddress + s->Misc.VirtualSize - rva : 0;
    }
  }
  return 0;
}

// Every exported function in an executable section, once per address.
std::vector<Export> CodeExports(const BYTE* base) {
  const IMAGE_DATA_DIRECTORY& dir = Headers(base)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const DWORD* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
  const DWORD* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  const WORD* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  std::vector<std::string> nameOf(exp->NumberOfFunctions);
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
    if (ordinals[i] < exp->NumberOfFunctions) nameOf[ordinals[i]] = reinterpret_cast<const char*>(base + names[i]);
  }
  std::vector<Export> out;
  for (DWORD i = 0; i < exp->NumberOfFunctions; ++i) {
    const DWORD rva = functions[i];
    if (rva == 0 || (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size)) continue;  // forwarder
    const DWORD avail = ExecutableBytesAt(base, rva);
    if (avail == 0) continue;
    out.push_back({rva, avail, nameOf[i].empty() ? "#" + std::to_string(i + exp->Base) : nameOf[i]});
  }
  std::sort(out.begin(), out.end(), [](const Export& a, const Export& b) { return a.rva < b.rva; });
  out.erase(std::unique(out.begin(), out.end(), [](const Export& a, const Export& b) { return a.rva == b.rva; }),
            out.end());
  return out;
}

void WalkOne(const BYTE* code, size_t avail, size_t blobOffset, FILE* list) {
  size_t pos = 0;
  while (pos < kWalkBytes) {
    tag_X64Insn insn;
    const size_t n = DecodeX64Instruction(code + pos, avail - pos, &insn);
    if (n == 0) {
      fprintf(list, "R %zx\n", blobOffset + pos);
      return;
    }
    fprintf(list, "I %zx %zu\n", blobOffset + pos, n);
    pos += n;
  }
}

bool WalkDll(const char* dll, const std::string& outDir) {
  const BYTE* base = reinterpret_cast<const BYTE*>(LoadLibraryA((std::string(dll) + ".dll").c_str()));
  if (!base) return false;
  FILE* blob = fopen((outDir + "\\" + dll + ".bin").c_str(), "wb");
  FILE* list = fopen((outDir + "\\" + dll + ".txt").c_str(), "w");
  if (!blob || !list) return false;
  size_t offset = 0;
  for (const Export& e : CodeExports(base)) {
    BYTE chunk[kCodeBytes + kPadBytes];
    memset(chunk, 0x90, sizeof(chunk));
    const size_t avail = std::min<size_t>(e.avail, kCodeBytes);
    memcpy(chunk, base + e.rva, avail);
    fprintf(list, "F %zx %s\n", offset, e.name.c_str());
    WalkOne(chunk, avail, offset, list);
    fwrite(chunk, 1, sizeof(chunk), blob);
    offset += sizeof(chunk);
  }
  fclose(blob);
  fclose(list);
  return true;
}

// The engine would copy this entry: whole instructions covering 5 bytes,
// relocatable to a trampoline nearby.
bool EntryAccepted(const Patched& p) {
  HMODULE m = LoadLibraryW((std::wstring(p.dll) + L".dll").c_str());
  const BYTE* f = m ? reinterpret_cast<const BYTE*>(GetProcAddress(m, p.name)) : nullptr;
  if (!f) {
    printf("patched %ls!%s: not exported here\n", p.dll, p.name);
    return true;
  }
  tag_RelocatedEntry entry;
  const uint64_t at = reinterpret_cast<uint64_t>(f);
  // As much of the code after the entry as the engine reads, for the search
  // for branches back into it.
  const DWORD avail = ExecutableBytesAt(reinterpret_cast<const BYTE*>(m), static_cast<DWORD>(f - reinterpret_cast<const BYTE*>(m)));
  const RelocResult r =
      RelocateEntry(f, std::min<size_t>(avail, kRelocScanBytes), at, at + 0x100000, 5, &entry);
  printf("patched %ls!%s: %s (%u bytes copied)\n", p.dll, p.name, r == kRelocOk ? "accepted" : "REFUSED",
         entry.copied);
  return r == kRelocOk;
}

// xorshift64*: small, seeded and the same on every run.
struct Random {
  uint64_t state;
  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
};

// One random encoding of up to 16 bytes.
void RandomEncoding(Random& r, uint8_t out[16]) {
  static const uint8_t kPrefixes[] = {0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x2E, 0x3E, 0x26, 0x64, 0x65, 0x36};
  size_t n = 0;
  const unsigned draw = r.Below(100);
  const size_t prefixes = draw < 50 ? 0 : draw < 80 ? 1 : draw < 95 ? 2 : 3;
  for (size_t i = 0; i < prefixes; ++i) out[n++] = kPrefixes[r.Below(sizeof(kPrefixes))];
  if (r.Below(100) < 40) out[n++] = static_cast<uint8_t>(0x40 | r.Below(16));
  const unsigned map = r.Below(100);
  if (map >= 70) {
    out[n++] = 0x0F;
    if (map >= 95) out[n++] = 0x3A;
    else if (map >= 90) out[n++] = 0x38;
  }
  while (n < 16) out[n++] = static_cast<uint8_t>(r.Next() >> 56);
}

bool WalkRandom(const std::string& outDir, uint64_t seed, size_t count) {
  FILE* blob = fopen((outDir + "\\random.bin").c_str(), "wb");
  FILE* list = fopen((outDir + "\\random.txt").c_str(), "w");
  if (!blob || !list) return false;
  Random r = {seed ? seed : 1};
  for (size_t i = 0; i < count; ++i) {
    uint8_t chunk[32];
    memset(chunk, 0x90, sizeof(chunk));
    RandomEncoding(r, chunk);
    const size_t offset = i * sizeof(chunk);
    fprintf(list, "F %zx random#%zu\n", offset, i);
    tag_X64Insn insn;
    const size_t n = DecodeX64Instruction(chunk, 16, &insn);
    if (n == 0) {
      fprintf(list, "R %zx\n", offset);
    } else {
      fprintf(list, "I %zx %zu\n", offset, n);
    }
    fwrite(chunk, 1, sizeof(chunk), blob);
  }
  fclose(blob);
  fclose(list);
  printf("random encodings: %zu from seed %llu\n", count, static_cast<unsigned long long>(seed));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  int failures = 0;
  for (const char* dll : kDlls) {
    if (!WalkDll(dll, argv[1])) {
      printf("cannot walk %s\n", dll);
      ++failures;
    }
  }
  const uint64_t seed = argc > 2 ? strtoull(argv[2], nullptr, 0) : 20261222;
  const size_t count = argc > 3 ? strtoull(argv[3], nullptr, 0) : 420000;
  if (!WalkRandom(argv[1], seed, count)) {
    printf("cannot write the random encodings\n");
    ++failures;
  }
  for (const Patched& p : kPatched) failures += EntryAccepted(p) ? 0 : 1;
  return failures;
}
