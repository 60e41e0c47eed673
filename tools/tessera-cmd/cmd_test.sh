#!/bin/sh
# Checks what tessera-cmd prints and how it exits: tessera-cmd's path is the only argument.
cmd=$1
fails=0
check() {  # check NAME EXPECTED_EXIT EXPECTED_STDOUT EXPECTED_STDERR -- tessera-cmd arguments
  name=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 5
  out=$("$cmd" "$@" 2>/tmp/tessera-cmd-test.$$)
  rc=$?
  err=$(cat /tmp/tessera-cmd-test.$$)
  rm -f /tmp/tessera-cmd-test.$$
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
    echo "FAIL $name: exit $rc, stdout [$out], stderr [$err]"
    fails=$((fails + 1))
  fi
}
check declined 1 "" "Command Get_image_info not found" -- Get_image_info '{"path":"a.png"}'
check refused 1 "" 'invalid args `path` for command `get_image_info`: command get_image_info missing required key path' -- get_image_info
check wrong-kind 1 "" 'invalid args `path` for command `get_image_info`: invalid type: floating point `-0.0`, expected a string' -- get_image_info '{"path":-0}'
check not-json 2 "" "tessera-cmd: the arguments are not JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal" -- get_image_info '{'
check usage 2 "" "usage: tessera-cmd NAME [JSON | -]" --
stdin_err=$(printf '{"path":[1]}' | "$cmd" get_image_info - 2>&1 >/dev/null)
[ "$stdin_err" = 'invalid args `path` for command `get_image_info`: invalid type: sequence, expected a string' ] ||
  { echo "FAIL stdin: [$stdin_err]"; fails=$((fails + 1)); }
# The file dialog answers from its task; a refused `dir` answers without showing a dialog.
# (Skipped while the dialog command is not registered.)
dialog_err=$("$cmd" open_file_dialog '{"dir":5}' 2>&1 >/dev/null)
if [ "$dialog_err" != "Command open_file_dialog not found" ]; then
  check dialog-refused 1 "" 'invalid args `dir` for command `open_file_dialog`: invalid type: integer `5`, expected a string' -- open_file_dialog '{"dir":5}'
fi
[ "$fails" = 0 ] && echo "all tessera-cmd checks passed"
exit "$fails"
