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
# keys_save TAG KEY...: the prefix's own registry keys saved before a scene
# changes them; keys_restore TAG KEY... deletes what the scene left and
# imports the saved ones again.
keys_save() {
  local tag=$1 i=0 key
  shift
  mkdir -p "$demo/regsave"
  for key in "$@"; do
    wine reg export "$key" "$(win "$demo/regsave/$tag$i.reg")" /y >/dev/null 2>&1 || rm -f "$demo/regsave/$tag$i.reg"
    i=$((i + 1))
  done
}
keys_restore() {
  local tag=$1 i=0 key
  shift
  for key in "$@"; do
    wine reg delete "$key" /f >/dev/null 2>&1 || true
    if [ -f "$demo/regsave/$tag$i.reg" ]; then wine reg import "$(win "$demo/regsave/$tag$i.reg")" >/dev/null 2>&1 || true; fi
    i=$((i + 1))
  done
}

demo="$BUILD_DIR/demo"
rm -rf "$demo"
mail="Packages/microsoft.windowscommunicationsapps_8wekyb3d8bbwe/LocalState/Files/S0"
mkdir -p "$demo/module" "$demo/dl/msg/file/2024-01" "$demo/dl/$mail" "$demo/app"
cp "$bin/Tolmar64.dll" "$demo/module/"
dl=$(win "$demo/dl")
reports="$demo/suite.jsonl"

echo "demo: starting the suite's stand-in console (tolmar-console.exe)"
run "$bin/tolmar-console.exe" --timeout 600 --ready-file "$(win "$demo/ready")" \
  --tray-answer-file "$(win "$demo/tray_answer")" >"$reports" &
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

# --- files brought in through mail and messengers -----------------------------------------
# WhatsApp marks a saved download with a zone stream; the module reports the file.
scenario WhatsApp.exe "saves photo.jpg and writes its Zone.Identifier stream" \
  write "$dl\\photo.jpg" jpg , write "$dl\\photo.jpg:Zone.Identifier" "[ZoneTransfer]" , sleep 500
# Outlook publishes the names of attachments dragged out of a mail; explorer,
# in its own process, creates one of them in the folder they are dropped into.
# explorer waits for Outlook's publication, Outlook stays until explorer is done.
drop_scenario() {
  local what=$1 names=$2 file=$3
  mkdir -p "$demo/app/Outlook.exe" "$demo/app/explorer.exe"
  cp "$bin/testhost.exe" "$demo/app/Outlook.exe/Outlook.exe"
  cp "$bin/testhost.exe" "$demo/app/explorer.exe/explorer.exe"
  rm -f "$demo/go" "$demo/done"
  local before after explorer outlook module
  module=$(win "$demo/module/Tolmar64.dll")
  before=$(wc -l <"$reports")
  run "$bin/tolmar-inject.exe" --dll "$module" -- "$(win "$demo/app/explorer.exe/explorer.exe")" \
    waitfile "$(win "$demo/go")" , ntcreate "$dl\\$file" 2 "$file" , sleep 500 >/dev/null &
  explorer=$!
  run "$bin/tolmar-inject.exe" --dll "$module" -- "$(win "$demo/app/Outlook.exe/Outlook.exe")" \
    publish drag wide "$names" , touch "$(win "$demo/go")" , waitfile "$(win "$demo/done")" >/dev/null &
  outlook=$!
  wait "$explorer" || true
  : >"$demo/done"
  wait "$outlook" || true
  sleep 0.3
  after=$(wc -l <"$reports")
  printf '%s\t%s\t%s\t%s\n' "Outlook.exe + explorer.exe" "$what" "$before" "$after" >>"$summary"
}
drop_scenario "drags contract.pdf and invoice.xlsx out of a mail; explorer creates contract.pdf" \
  "contract.pdf|invoice.xlsx" contract.pdf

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

# --- Messenger scene: web addresses opened from QQ and DingTalk -------------------------------------------------
# The stand-in monitor module gives the verdicts, the console is also the tray (its answer is in tray_answer), and
# a recorder stands in both for the user's browser and for the system's http handler, so the record shows whether
# the module stopped the click and opened the address itself or the messenger's own call ran.
echo
echo "== messenger scene: QQ (ShellExecuteExW) and DingTalk (CreateProcessW) open web addresses =="
cp "$bin/host_channel/warder64.dll" "$demo/module/"
printf 'phishing.example result=1 category=4\n' >"$demo/module/warder64.rules"
mkdir -p "$demo/browser" "$demo/handler" "$demo/regsave"
cp "$bin/browser_recorder.exe" "$demo/browser/browser.exe"
cp "$bin/browser_recorder.exe" "$demo/handler/handler.exe"
TOLMAR_RECORD_FILE=$(win "$demo/opened.bin"); export TOLMAR_RECORD_FILE
browser_cmd="\"$(win "$demo/browser/browser.exe")\" \"%1\""
handler_cmd="\"$(win "$demo/handler/handler.exe")\" \"%1\""
choice='HKCU\Software\Microsoft\Windows\Shell\Associations\UrlAssociations\http\UserChoice'
# The monitor module is loaded only when signed by the maker: the stand-in
# carries the test maker's signature, which the registry vouches for.
maker_key='HKLM\SOFTWARE\VornSafe\warder'
maker_cert() { wine reg add "$maker_key" /v MakerCertificates /d "$(cat "$bin/runtime_fixtures/certs/maker.sha256")" /f >/dev/null 2>&1; }
demo_keys=("HKCR\\http\\shell\\open\\command" "HKCR\\https\\shell\\open\\command" "$choice" "$maker_key")
keys_save browser "${demo_keys[@]}"
maker_cert
wine reg add 'HKCR\http\shell\open\command' /ve /d "$handler_cmd" /f >/dev/null 2>&1
wine reg add 'HKCR\https\shell\open\command' /ve /d "$handler_cmd" /f >/dev/null 2>&1
wine reg add 'HKCR\TolmarDemoBrowser\shell\open\command' /ve /d "$browser_cmd" /f >/dev/null 2>&1
wine reg add "$choice" /v Progid /d TolmarDemoBrowser /f >/dev/null 2>&1

# click HOST TRAY_ANSWER DESCRIPTION OPERATIONS...: one click with the module injected, and what came of it.
click() {
  local host=$1 answer=$2 what=$3; shift 3
  mkdir -p "$demo/app/$host"
  cp "$bin/testhost.exe" "$demo/app/$host/$host"
  printf '%s' "$answer" >"$demo/tray_answer"
  rm -f "$demo/opened.bin" "$demo/module/warder64.log"
  local before; before=$(wc -l <"$reports")
  local said
  said=$(run "$bin/tolmar-inject.exe" --dll "$(win "$demo/module/Tolmar64.dll")" -- "$(win "$demo/app/$host/$host")" "$@" | tr -d '\r')
  sleep 0.3
  python3 - "$host" "$what" "$answer" "$said" "$reports" "$before" "$demo/module/warder64.log" "$demo/opened.bin" <<'PY'
import json, os, sys
host, what, answer, said, reports, before, log, opened = sys.argv[1:]
print(f"{host} {what}")
print(f"   the host's call returned: {said.splitlines()[0] if said else '?'}")
asked = [l.split("\t") for l in open(log, encoding="latin-1").read().splitlines()] if os.path.exists(log) else []
print("   verdict asked for: " + (", ".join(f"{a[2]} ({a[1]})" for a in asked) if asked else "nothing (not queried)"))
for line in open(reports, encoding="utf-8").read().splitlines()[int(before):]:
    r = json.loads(line)
    if r.get("tag") == "IUGM":
        items = {i["key"]: i["value"] for i in r["items"]}
        print(f"   tray asked the user: {items.get('_type_')} url {items.get('url')} class {items.get('class')}"
              f" -> answer {answer if answer else 'none'}")
if os.path.exists(opened):
    args = open(opened, "rb").read().decode("utf-16-le").split("\0")[:-1]
    who = "by the module, in the user's browser" if args[0].lower().endswith("browser.exe") else "by the messenger's own call"
    print(f"   opened {who}: {args[-1]}")
else:
    print("   nothing was opened")
PY
}
rec=$(win "$demo/opened.bin")
dingtalk_cmd() { printf '"%s" %s' "$(win "$demo/handler/handler.exe")" "$1"; }
click QQ.exe 2 "clicks a harmless address" shell "http://news.example/today" , wait "$rec" 20000
click QQ.exe 2 "clicks a dangerous address; the user chooses to open it anyway" \
  shell "http://phishing.example/login?id=7" , wait "$rec" 20000
click QQ.exe 2 "opens a link on its own vendor's host" shell "https://im.qq.com/news" , wait "$rec" 20000
click DingTalk.exe 1 "starts a browser for a harmless address" spawn "$(dingtalk_cmd http://docs.example/page)"
click DingTalk.exe 1 "starts a browser for a dangerous address; the user chooses not to open it" \
  spawn "$(dingtalk_cmd http://phishing.example/pay)" , sleep 1500

echo
echo "== the warning page address for a dangerous address, opened with tolmar-warntoken.exe =="
warn_key='HKLM\SOFTWARE\VornSafe\warder\WarnPage'
wine reg add "$warn_key" /v PublicKey /d "$(cat "$bin/warnkey/service.pub")" /f >/dev/null 2>&1
wine reg add "$warn_key" /v KeyId /t REG_DWORD /d 1 /f >/dev/null 2>&1
wine reg add "$warn_key" /v SignSalt /d "$(cat "$bin/warnkey/sign.salt")" /f >/dev/null 2>&1
run "$bin/warnurl_probe.exe" "http://phishing.example/login?id=7" 3 weixin_webmon 3.9.6.42 | tr -d '\r' >"$demo/warning_url.txt" || true
echo "warning address: $(cut -c1-120 "$demo/warning_url.txt")..."
run "$bin/tolmar-warntoken.exe" --key "$(win "$bin/warnkey/service.key")" --salt "$(win "$bin/warnkey/sign.salt")" \
  --file "$(win "$demo/warning_url.txt")" | tr -d '\r' | sed 's/^/   /' || true

# The prefix gets its own settings back.
wine reg delete "$warn_key" /f >/dev/null 2>&1 || true
wine reg delete 'HKCR\TolmarDemoBrowser' /f >/dev/null 2>&1 || true
keys_restore browser "${demo_keys[@]}"

# --- outbound file control: the suite's DLP side beside the module ---------------
# dlp_side DIR APPS: the module folder DIR/app with the module, the signed engine
# stand-in, "wd.ini" that turns the side on, the engine's rules (applications
# APPS, block *\secret*) and the consumer product's markers that give the DLP
# bit 0x20 (kSuiteProducts M2, M4, M5); two files to pick in DIR/my files.
dlp_side() {
  mkdir -p "$1/app" "$1/my files"
  cp "$bin/Tolmar64.dll" "$bin/dlp_engines/maker/good/drelkmon64.dll" "$1/app/"
  printf '[general]\r\nenable_imd1=1\r\n' >"$1/app/wd.ini"
  printf '[rules]\r\napps=%s\r\nblock=*\\secret*\r\n' "$2" >"$1/app/drelkmon64.ini"
  for marker in vornsafe_pro.dat vornsafe_ent_a.dat vornsafe_ent_b.dat; do echo m >"$1/app/$marker"; done
  echo report >"$1/my files/report.docx"
  echo secret >"$1/my files/secret plan.docx"
}
# The registry keys that point the module at the suite folder, turn the gate
# on and vouch for the test maker's certificate; the prefix's own values are
# saved first and put back by keys_restore dlp.
dlp_keys=('HKLM\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\App Paths\VornSafe.exe'
  'HKLM\SOFTWARE\WOW6432Node\VornSafe\VornEntSecurity\drelkmon' 'HKLM\SOFTWARE\VornSafe\warder')
dlp_keys_set() {
  keys_save dlp "${dlp_keys[@]}"
  wine reg add "${dlp_keys[0]}" /v Path /d "$1" /f >/dev/null 2>&1
  wine reg add "${dlp_keys[1]}" /v LogAction2 /t REG_DWORD /d 1 /f >/dev/null 2>&1
  wine reg add "${dlp_keys[2]}" /v MakerCertificates /d "$(cat "$bin/runtime_fixtures/certs/maker.sha256")" /f >/dev/null 2>&1
}

# --- outbound file control: a client with the DLP engine behind it -----------
echo
echo "== outbound file control: QQ with the data-loss-prevention side set up =="
dlp="$demo/dlp"
dlp_side "$dlp" 25,41
mkdir -p "$dlp/Program Files/QQ" "$dlp/Program Files/WeiyunApp"
cp "$bin/dlp_host.exe" "$dlp/Program Files/QQ/QQ.exe"
cp "$bin/dlp_host.exe" "$dlp/Program Files/WeiyunApp/WeiyunApp.exe"
cp "$bin/dlp_client.exe" "$dlp/app/QQ.exe"
app=$(win "$dlp/app")
files=$(win "$dlp/my files")
dlp_keys_set "$app"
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
# The prefix gets its own settings back.
keys_restore dlp "${dlp_keys[@]}"

# --- outbound file control: uploads refused in a WeChat client ---------------
echo
echo "== outbound file control: WeChat refuses a blocked file in its open dialog and on the clipboard =="
up="$demo/dlp_upload"
dlp_side "$up" 26
mkdir -p "$up/Program Files/WeChat"
cp "$bin/dlp_ui.exe" "$up/Program Files/WeChat/WeChat.exe"
upApp=$(win "$up/app")
upFiles=$(win "$up/my files")
dlp_keys_set "$upApp"
echo "engine rules: application 26 (WeChat), block *\\secret*; the client picks its files itself"
wechat() {
  run "$bin/tolmar-inject.exe" --dll "$upApp\\Tolmar64.dll" -- "$(win "$up/Program Files/WeChat/WeChat.exe")" "$@" \
    2> >(grep -v 'Read access denied for device' >&2) | tr -d '\r' | sed 's/^/   /'
}
echo
echo "-- the open dialog: report.docx and secret plan.docx picked together, then report.docx alone --"
echo "   (result=0 with an empty buffer: the client sees a cancelled dialog)"
wechat open "$upFiles" "report.docx|secret plan.docx" , open "$upFiles" "report.docx"
echo
echo "-- the clipboard: secret plan.docx copied and pasted, then report.docx --"
echo "   (text=0 files=0: while a blocked file is on the clipboard the client can read no format at all)"
wechat clip "$upFiles\\secret plan.docx" , readclip , clip "$upFiles\\report.docx" , readclip
echo
echo "-- what the engine was asked (drelkmon64.log: process id, call) --"
tr -d '\r' <"$up/app/drelkmon64.log" | sed 's/^/   /'
keys_restore dlp "${dlp_keys[@]}"

# --- WeChat: a link in a chat message, and the built-in browser ----------------
echo
echo "== WeChat: a dangerous link clicked in a chat message, and opened in the built-in browser =="
wx="$demo/wechat"
mkdir -p "$wx/module" "$wx/client" "$wx/browser"
cp "$bin/Tolmar64.dll" "$bin/host_channel/warder64.dll" "$wx/module/"
printf 'phishing.example result=1 category=4 flags=0x80000\n' >"$wx/module/warder64.rules"
echo m >"$wx/module/vornsafe_pro.dat"  # the consumer product's marker (the client's window hook is not for the enterprise one)
cp "$bin/wechat_host.exe" "$wx/client/WeChat.exe"
cp "$bin/wechat/WeChatWin.dll" "$wx/client/"
cp "$bin/testhost_v3963.exe" "$wx/browser/WeChatAppEx.exe"
cp "$bin/wechat/flue.dll" "$wx/browser/"
wxmod=$(win "$wx/module")
wxApp='HKLM\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\App Paths\VornSafe.exe'
keys_save wechat "$wxApp" "$maker_key"
wine reg add "$wxApp" /v Path /d "$wxmod\\" /f >/dev/null 2>&1
maker_cert
wine reg add "$warn_key" /v PublicKey /d "$(cat "$bin/warnkey/service.pub")" /f >/dev/null 2>&1
wine reg add "$warn_key" /v KeyId /t REG_DWORD /d 1 /f >/dev/null 2>&1
wine reg add "$warn_key" /v SignSalt /d "$(cat "$bin/warnkey/sign.salt")" /f >/dev/null 2>&1
asked() { [ -f "$wx/module/warder64.log" ] && sed 's/^/   verdict asked: /' "$wx/module/warder64.log" | tr '\t' ' ' || echo "   verdict asked: nothing"; }

echo "-- WeChat.exe (test client, 3.9.8.25): the first releases in its main window find the message class, then"
echo "   a chat message's link reaches the patched method; the tray answers 1 (do not open) --"
printf '1' >"$demo/tray_answer"
rm -f "$wx/module/warder64.log"
before=$(wc -l <"$reports")
run "$bin/tolmar-inject.exe" --dll "$wxmod\\Tolmar64.dll" -- "$(win "$wx/client/WeChat.exe")" \
  window , focus textview , click 0 hello , focus message , click 0 "look: http://phishing.example/login" , \
  click 0 "http://news.example/today" , hooks | tr -d '\r' | grep -v '^sent' | sed 's/^/   /'
sleep 0.3
asked
python3 - "$reports" "$before" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8").read().splitlines()[int(sys.argv[2]):]:
    r = json.loads(line)
    if r.get("tag") == "IUGM":
        items = {i["key"]: i["value"] for i in r["items"]}
        print(f"   tray asked the user: url {items.get('url')} class {items.get('class')} -> answer 1")
PY
echo "   (ran=0: the method did not run, and its caller found every register and the flags as it set them)"

echo
echo "-- chrmweb.dat for the test flue.dll, made and checked with tolmar-hookpoints.exe --"
flue_rva=$(python3 - "$bin/wechat/flue.dll" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
count = struct.unpack_from("<H", data, pe + 6)[0]
optional = struct.unpack_from("<H", data, pe + 20)[0]
for i in range(count):
    at = pe + 24 + optional + 40 * i
    if data[at:at + 8].rstrip(b"\0") == b".flnav":
        print(hex(struct.unpack_from("<I", data, at + 12)[0]))
PY
)
cat >"$wx/chrmweb.txt" <<DESC
magic HKDW
section kind=1
section kind=2 min=3.0.0.0 max=4.0.0.0
entry from=3.9.0.0 to=3.9.99.99 type=1
record target=$(printf '0x%x' $((flue_rva + 0x40))) pattern=0f1f440000e9cccccccce9f6ffff url-object=24
entry from=3.9.6.43 type=1
record target=$flue_rva pattern=0f1f440000e9cccccccce9f6ffff url-object=24
DESC
run "$bin/tolmar-hookpoints.exe" build "$(win "$wx/chrmweb.txt")" "$wxmod\\chrmweb.dat" | tr -d '\r' | sed 's/^/   /'
run "$bin/tolmar-hookpoints.exe" match "$wxmod\\chrmweb.dat" 3.9.6.43 "$(win "$wx/browser/flue.dll")" | tr -d '\r' | sed 's/^/   /'

echo
echo "-- WeChatAppEx.exe (3.9.6.43) loads flue.dll late and navigates --"
rm -f "$wx/module/warder64.log"
run "$bin/tolmar-inject.exe" --dll "$wxmod\\Tolmar64.dll" -- "$(win "$wx/browser/WeChatAppEx.exe")" \
  load "$(win "$wx/browser")\\flue.dll" , call flue.dll FlueNavigate long "http://phishing.example/" , \
  call flue.dll FlueNavigate long "http://news.example/today" | tr -d '\r' | grep -E '^(navigate|after)' \
  | tee "$wx/browser.out" | cut -c1-150 | sed 's/^/   /'
asked
grep -o 'seen=https://[^ ]*' "$wx/browser.out" | head -1 | cut -c6- >"$wx/warning.txt" || true
echo "   the warning address the navigation got, opened with tolmar-warntoken.exe:"
run "$bin/tolmar-warntoken.exe" --key "$(win "$bin/warnkey/service.key")" --salt "$(win "$bin/warnkey/sign.salt")" \
  --file "$(win "$wx/warning.txt")" | tr -d '\r' | grep -E 'digest|from|type|url|ver =|equal' | sed 's/^/      /' || true
# The prefix gets its own settings back.
wine reg delete "$warn_key" /f >/dev/null 2>&1 || true
keys_restore wechat "$wxApp" "$maker_key"
