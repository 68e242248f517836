#!/usr/bin/env bash
# The module at work: host programs under real host names finish downloads
# with the module injected, and the suite's stand-in console prints what the
# suite receives.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC1091
. "$root/scripts/compiler.sh"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
export BUILD_DIR
echo "demo: setting up and building (the first run on a fresh machine takes several minutes)"
"$root/scripts/build.sh" >/dev/null
# shellcheck disable=SC1091
. "$root/scripts/wine-session.sh"
tolmar_session_start
bin="$BUILD_DIR/bin"
run() { "$root/scripts/wine-run.sh" "$@"; }
win() { winepath -w "$1" 2>/dev/null; }

demo="$BUILD_DIR/demo"
rm -rf "$demo"
mail="Packages/microsoft.windowscommunicationsapps_8wekyb3d8bbwe/LocalState/Files/S0"
mkdir -p "$demo/module" "$demo/dl/msg/file/2024-01" "$demo/dl/$mail" "$demo/app"
cp "$bin/Tolmar64.dll" "$demo/module/"
dl=$(win "$demo/dl")
reports="$demo/suite.jsonl"

echo "demo: starting the suite's stand-in console (tolmar-console.exe)"
run "$bin/tolmar-console.exe" --timeout 600 --ready-file "$(win "$demo/ready")" >"$reports" &
for _ in $(seq 1 200); do [ -f "$demo/ready" ] && break; sleep 0.1; done
[ -f "$demo/ready" ] || { echo "demo: the console did not start" >&2; exit 1; }

summary="$demo/summary.tsv"
: >"$summary"
# scenario HOST DESCRIPTION OPERATIONS...: runs the test host as HOST with the
# module injected and notes how many reports the suite received meanwhile.
scenario() {
  local host=$1 what=$2; shift 2
  mkdir -p "$demo/app/$host"
  cp "$bin/testhost.exe" "$demo/app/$host/$host"
  local before after
  before=$(wc -l <"$reports")
  run "$bin/tolmar-inject.exe" --dll "$(win "$demo/module/Tolmar64.dll")" -- "$(win "$demo/app/$host/$host")" "$@" >/dev/null
  sleep 0.3
  after=$(wc -l <"$reports")
  printf '%s\t%s\t%s\t%s\n' "$host" "$what" "$before" "$after" >>"$summary"
}

printf '[task]\r\nurl=https://dl.example.com/setup.exe\r\nreferer=https://www.example.com/downloads\r\nsavePath=%s\r\nfileName=setup.exe\r\n' \
  "$dl" >"$demo/dl/task.ini"
: >"$demo/dl/big.iso"; : >"$demo/dl/big.iso.aria2"

scenario chrome.exe "renames report.pdf.crdownload to report.pdf" \
  write "$dl\\report.pdf.crdownload" pdf , movex "$dl\\report.pdf.crdownload" "$dl\\report.pdf" 1
scenario firefox.exe "renames photo.zip.part to photo.zip" \
  write "$dl\\photo.zip.part" zip , movex "$dl\\photo.zip.part" "$dl\\photo.zip" 1
scenario firefox.exe "renames a.part.part to a.part (still a part file)" \
  write "$dl\\a.part.part" x , movex "$dl\\a.part.part" "$dl\\a.part" 1
scenario QQBrowser.exe "reads its task file, renames setup.kqb1 to setup.exe" \
  ini "$dl\\task.ini" task url , write "$dl\\setup.kqb1" exe , movex "$dl\\setup.kqb1" "$dl\\setup.exe" 1
scenario aria2c.exe "deletes the control file big.iso.aria2" delete "$dl\\big.iso.aria2"
scenario Weixin.exe "writes a received file into its message folder" write "$dl\\msg\\file\\2024-01\\contract.pdf" pdf
scenario HxTsr.exe "the Windows Mail app saves an attachment" \
  ntwrite "$dl\\${mail//\//\\}\\invoice.pdf" pdf , sleep 500
scenario chrome.exe "a renderer child process (--type=renderer) renames a download" \
  --type=renderer write "$dl\\child.zip.crdownload" x , movex "$dl\\child.zip.crdownload" "$dl\\child.zip" 1
scenario notepad.exe "an unknown program renames notes.txt.crdownload" \
  write "$dl\\notes.txt.crdownload" x , movex "$dl\\notes.txt.crdownload" "$dl\\notes.txt" 1

echo
echo "== what the suite's windows received (one JSON line per message) =="
cat "$reports"
echo
echo "== summary =="
python3 - "$summary" "$reports" <<'PY'
import json, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1], encoding="utf-8")]
reports = [json.loads(line) for line in open(sys.argv[2], encoding="utf-8") if line.strip()]
for host, what, before, after in rows:
    got = reports[int(before):int(after)]
    print(f"{host:<16} {what}")
    if not got:
        print(f"{'':<16}   -> nothing reported")
    for r in got:
        items = {i["key"]: i["value"] for i in r.get("items", [])}
        form = f'{r["class"]} / {r.get("tag", "?")} / {items.get("_type_", "?")}'
        extra = "".join(f", {k} {items[k]}" for k in ("downloadurl", "parenturl") if k in items)
        print(f"{'':<16}   -> file {items.get('filepath')}, toolid {items.get('toolid')}, form {form}{extra}")
PY
echo
echo "No suite product is installed around the module here, so it runs as the enterprise product's module and"
echo "reports to the enterprise window; scripts/test.sh covers the consumer product's window as well."

# --- outbound file control: a client with the DLP engine behind it -----------
echo
echo "== outbound file control: QQ with the data-loss-prevention side set up =="
dlp="$demo/dlp"
mkdir -p "$dlp/app" "$dlp/Program Files/QQ" "$dlp/Program Files/WeiyunApp" "$dlp/my files"
cp "$bin/Tolmar64.dll" "$bin/dlp_engines/maker/good/drelkmon64.dll" "$dlp/app/"
cp "$bin/dlp_host.exe" "$dlp/Program Files/QQ/QQ.exe"
cp "$bin/dlp_host.exe" "$dlp/Program Files/WeiyunApp/WeiyunApp.exe"
cp "$bin/dlp_client.exe" "$dlp/app/QQ.exe"
printf '[general]\r\nenable_imd1=1\r\n' >"$dlp/app/wd.ini"
printf '[rules]\r\napps=25,41\r\nblock=*\\secret*\r\n' >"$dlp/app/drelkmon64.ini"
# The consumer product's markers that give the DLP bit 0x20 (kSuiteProducts M2, M4, M5).
for marker in vornsafe_pro.dat vornsafe_ent_a.dat vornsafe_ent_b.dat; do echo m >"$dlp/app/$marker"; done
echo report >"$dlp/my files/report.docx"
echo secret >"$dlp/my files/secret plan.docx"
app=$(win "$dlp/app")
files=$(win "$dlp/my files")
appPaths='HKLM\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\App Paths\VornSafe.exe'
gate='HKLM\SOFTWARE\WOW6432Node\VornSafe\VornEntSecurity\drelkmon'
warder='HKLM\SOFTWARE\VornSafe\warder'
wine reg add "$appPaths" /v Path /d "$app" /f >/dev/null 2>&1
wine reg add "$gate" /v LogAction2 /t REG_DWORD /d 1 /f >/dev/null 2>&1
wine reg add "$warder" /v MakerCertificates /d "$(cat "$bin/runtime_fixtures/certs/maker.sha256")" /f >/dev/null 2>&1
echo "module folder: $app (wd.ini enable_imd1=1, engine stand-in signed with the test maker certificate)"
echo "engine rules:  applications 25 (QQ) and 41 (WeiyunApp), block *\\secret*"
echo
echo "-- QQ.exe through the injector: the hooked functions, the suite's signal events, the engine --"
run "$bin/tolmar-inject.exe" --dll "$app\\Tolmar64.dll" -- "$(win "$dlp/Program Files/QQ/QQ.exe")" \
  hooks , events 5000 , engine | tr -d '\r'
echo
echo "-- a QQ client asking the verdicts the outbound-file hooks ask --"
run "$dlp/app/QQ.exe" init , check "$files\\report.docx" , check "$files\\report.docx" , \
  check "$files\\secret plan.docx" | tr -d '\r'
echo
echo "-- WeiyunApp's shell-menu process with the two files picked in the shell --"
set +e
run "$bin/tolmar-inject.exe" --dll "$app\\Tolmar64.dll" -- "$(win "$dlp/Program Files/WeiyunApp/WeiyunApp.exe")" \
  menushell "$files\\report.docx;$files\\secret plan.docx" </dev/null | tr -d '\r'
echo "exit code ${PIPESTATUS[0]} (the module ends this process with 5, 5.6 s after a blocked file)"
set -e
echo
echo "-- what the engine was asked (drelkmon64.log: process id, call) --"
tr -d '\r' <"$dlp/app/drelkmon64.log"
wine reg delete "$appPaths" /v Path /f >/dev/null 2>&1 || true
wine reg delete "$gate" /v LogAction2 /f >/dev/null 2>&1 || true
wine reg delete "$warder" /v MakerCertificates /f >/dev/null 2>&1 || true
