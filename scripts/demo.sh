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
