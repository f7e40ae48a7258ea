#!/usr/bin/env bash
# Runs the Linux program and the Windows program (through Wine) on the same
# inputs and compares every byte they write: standard output, standard
# error, the exit code and the results file. Inputs: the examples and a
# generated list of a few thousand rows (as Excel saves it: semicolons, a
# BOM, CRLF; and as JSONL), each in English and in Spanish.
#   same-output.sh LINUX_PROGRAM WINDOWS_PROGRAM SOURCE_DIR
set -euo pipefail
linux=$(realpath "$1") windows=$(realpath "$2") src=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"

# A seeded list: names with accents, addresses in every state the local
# stages tell apart (valid, broken, disposable, discontinued, free, repeated
# in other spellings), quoted cells with the separator inside.
awk -v rows=4000 'BEGIN {
  srand(20261214);
  split("Ana García|Luis Pérez|María López|José Núñez|Zoë Ångström|Łukasz Żółw|\"Ruiz; Marta\"|Björn O\x27Neil", names, "|");
  split("gmail.com|hotmail.es|yahoo.es|example.com|mailinator.com|terra.es|empresa.test|correo.example.net", domains, "|");
  printf "\xef\xbb\xbfnombre;email;alta\r\n";
  for (i = 1; i <= rows; i++) {
    n = names[int(rand() * 8) + 1]; d = domains[int(rand() * 8) + 1]; k = int(rand() * 10);
    user = "user" int(rand() * 1500);
    if (k == 0) addr = user "@@" d;
    else if (k == 1) addr = "  " toupper(user) "@" toupper(d) " ";
    else if (k == 2) addr = user ".@" d;
    else if (k == 3) addr = "";
    else if (k == 4) addr = "jos\xc3\xa9" i "@" d;
    else addr = user "@" d;
    printf "%s;%s;2026-%02d-%02d\r\n", n, addr, int(rand() * 12) + 1, int(rand() * 28) + 1;
  }
}' >"$work/in/big.csv"
# The same addresses as JSONL.
awk -F';' 'NR > 1 { sub(/\r$/, ""); gsub(/"/, "", $2); printf "{\"email\":\"%s\",\"n\":%d}\n", $2, NR }' \
  "$work/in/big.csv" >"$work/in/big.jsonl"
# The list as users also have it: saved by Excel on a Western Windows
# (Windows-1252), compressed with gzip, and as a workbook (shared and inline
# strings, numbers, an empty cell) built with zip.
tail -c +4 "$work/in/big.csv" | iconv -f UTF-8 -t WINDOWS-1252//TRANSLIT >"$work/in/big-1252.csv"
gzip -c "$work/in/big.csv" >"$work/in/big.csv.gz"
book=$work/book
mkdir -p "$book/_rels" "$book/xl/_rels" "$book/xl/worksheets"
echo '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>' \
  >"$book/[Content_Types].xml"
rel=http://schemas.openxmlformats.org/officeDocument/2006/relationships
echo "<workbook xmlns:r=\"$rel\"><sheets><sheet name=\"Hoja1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>" \
  >"$book/xl/workbook.xml"
echo "<Relationships><Relationship Id=\"rId1\" Type=\"$rel/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"$rel/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>" \
  >"$book/xl/_rels/workbook.xml.rels"
echo '<sst><si><t>n</t></si><si><t>Correo electrónico</t></si></sst>' >"$book/xl/sharedStrings.xml"
awk -F';' 'BEGIN { printf "<worksheet><dimension ref=\"A1:C4001\"/><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>" }
  NR > 1 { sub(/\r$/, ""); gsub(/"/, "", $2); gsub(/&/, "\\&amp;", $2); gsub(/</, "\\&lt;", $2)
    printf "<row r=\"%d\"><c r=\"A%d\"><v>%s</v></c>", NR, NR, NR / 7
    if ($2 != "") printf "<c r=\"B%d\" t=\"inlineStr\"><is><t xml:space=\"preserve\">%s</t></is></c>", NR, $2
    printf "<c r=\"C%d\" t=\"b\"><v>%d</v></c></row>", NR, NR % 2 }
  END { printf "</sheetData></worksheet>" }' "$work/in/big.csv" >"$book/xl/worksheets/sheet1.xml"
(cd "$book" && zip -q -X -r "$work/in/big.xlsx" .)
cp "$src/examples/list.csv" "$src/examples/signups.csv" "$src/examples/history.csv" "$work/in/"
mkdir "$work/in/José"
cp "$src/examples/list.csv" "$work/in/José/lista señor 日本.csv"

failed=0
# compare NAME ARGS...: runs each program with ARGS in a fresh copy of the
# inputs, then compares what they printed, their exit codes and every file
# they left.
compare() {
  local name=$1
  shift
  local side prog try
  for side in linux windows; do
    prog=$linux
    [ $side = windows ] && prog=$windows
    for try in 1 2; do
      rm -rf "${work:?}/$side"
      cp -r "$work/in" "$work/$side"
      set +e
      if [ -n "${piped:-}" ]; then
        (cd "$work/$side" && cat "$piped" | "$prog" "$@" >"../$name.$side.stdout" 2>"../$name.$side.stderr")
      else
        (cd "$work/$side" && "$prog" "$@" >"../$name.$side.stdout" 2>"../$name.$side.stderr" <"${redirected:-/dev/null}")
      fi
      echo $? >"$work/$name.$side.code"
      set -e
      # A Windows program that Wine failed to start ends with code 1 and no
      # word (scripts/wine-run makes that rare, where the machine lets it),
      # while the program itself never fails without a message: that run is
      # made once more, and said so. A second such end is a difference like
      # any other.
      if [ $side = windows ] && [ $try = 1 ] && [ "$(cat "$work/$name.windows.code")" = 1 ] &&
        [ ! -s "$work/$name.windows.stdout" ] && [ ! -s "$work/$name.windows.stderr" ] &&
        { [ -s "$work/$name.linux.stderr" ] || [ "$(cat "$work/$name.linux.code")" != 1 ]; }; then
        echo "windows: $name: the Windows program ended with code 1 and printed nothing (Wine failed to start it?); running it once more"
        continue
      fi
      break
    done
  done
  local f same=1
  for f in stdout stderr code; do
    if ! cmp -s "$work/$name.linux.$f" "$work/$name.windows.$f"; then
      echo "DIFFERENT: $name ($f): $*"
      # The start of what each side wrote, carriage returns shown as ^M:
      # enough to tell a wrong byte from a failed run.
      for side in linux windows; do
        echo "  $side wrote $(wc -c <"$work/$name.$side.$f") bytes:"
        head -c 800 "$work/$name.$side.$f" | head -8 | sed -e 's/\r/^M/g' -e 's/^/    /'
      done
      same=0
    fi
  done
  if ! diff -r "$work/linux" "$work/windows" >"$work/$name.files"; then
    echo "DIFFERENT: $name (files): $*"
    head -20 "$work/$name.files"
    same=0
  fi
  if [ $same = 1 ]; then
    echo "same: $name ($(cat "$work/linux"/*.out "$work/linux"/José/*.out 2>/dev/null | wc -c) + $(wc -c <"$work/$name.linux.stdout") + $(wc -c <"$work/$name.linux.stderr") bytes, code $(cat "$work/$name.linux.code"))"
  else
    failed=1
  fi
}

now=(--now 2026-12-01)
for lang in en es; do
  compare "example-$lang" clean --list list.csv --history history.csv --no-dns --lang $lang "${now[@]}" --out results.out
  compare "example-stdout-$lang" clean --list list.csv --no-dns --lang $lang "${now[@]}"
  compare "rehearse-$lang" rehearse --signups signups.csv --history history.csv --no-dns --lang $lang "${now[@]}"
  compare "big-csv-$lang" clean --list big.csv --no-dns --lang $lang "${now[@]}" --out results.out
  compare "big-jsonl-$lang" clean --list big.jsonl --no-dns --lang $lang "${now[@]}" --out results.out
  compare "big-dry-run-$lang" clean --list big.csv --no-dns --lang $lang "${now[@]}" --budget 50 --dry-run
  compare "big-1252-$lang" clean --list big-1252.csv --no-dns --lang $lang "${now[@]}" --out results.out
  compare "big-gzip-$lang" clean --list big.csv.gz --no-dns --lang $lang "${now[@]}" --out results.out
  compare "big-xlsx-$lang" clean --list big.xlsx --no-dns --lang $lang "${now[@]}" --out results.out
  compare "missing-$lang" clean --list no-such-list.csv --no-dns --lang $lang
  compare "usage-$lang" clean --lang $lang --budget=-1
  compare "keep-columns-$lang" clean --list list.csv --history history.csv --no-dns --lang $lang "${now[@]}" \
    --keep-columns --only send,not_checked,review --out results.out
  compare "big-jsonl-keep-columns-$lang" clean --list big.jsonl --no-dns --lang $lang "${now[@]}" --keep-columns \
    --out results.out
done
# --excel takes the list separator from the user's regional settings on
# Windows and from --lang elsewhere: the two agree in English (Wine's locale
# under a C or English environment).
compare excel clean --list list.csv --history history.csv --no-dns "${now[@]}" --excel --keep-columns --out results.out
compare excel-rehearse rehearse --signups signups.csv --history history.csv --no-dns "${now[@]}" --excel \
  --out detail.out
# Names outside ASCII in arguments and in messages.
compare accents clean --list "José/lista señor 日本.csv" --no-dns "${now[@]}" --out "José/resultados ñ.out"
compare accents-missing clean --list "José/no está.csv" --no-dns
compare help --help
# Standard input through a pipe and from a redirected file; standard output.
piped=$work/in/big.csv compare stdin-pipe clean --list - --no-dns "${now[@]}"
redirected=$work/in/big.csv.gz compare stdin-file clean --list - --no-dns "${now[@]}" --out -
exit $failed
