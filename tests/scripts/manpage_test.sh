#!/usr/bin/env bash
# A program's manual page against its usage text: every switch the usage shows (a short one with
# its long form, "-i(nstall)" for -i and -install), and every command of a "Commands:" block, is
# a tagged paragraph of the page's OPTIONS or COMMANDS section, and the page has no other; man
# renders the page without a warning.
# Usage: manpage_test.sh PROGRAM HELP-SWITCH PAGE
set -euo pipefail
program=${1:?usage: manpage_test.sh PROGRAM HELP-SWITCH PAGE}
help_switch=${2:?}
page=${3:?}

usage=$("$program" "$help_switch")
from_usage=$(
    sed -nE 's/^[[:space:]]+(-[^[:space:],]*)(, (-[^[:space:],]*))?.*/\1 \3/p' <<<"$usage" |
        tr ' ' '\n' | sed -nE 's/^(-[[:alnum:]])\(([[:alnum:]]+)\)$/\1\n\1\2/p; /\(/!{/./p}'
    sed -n '/^Commands:$/,/^$/p' <<<"$usage" | sed -nE 's/^  ([a-z][a-z-]*).*/\1/p'
)
# The line after each .TP in OPTIONS and COMMANDS, without its macro, fonts and quotes: all the
# switches of an option's tag, the first word of a command's.
from_page=$(awk '
    /^\.SH / { section = $2; next }
    /^\.TP/ { tag = 1; next }
    tag && (section == "OPTIONS" || section == "COMMANDS") {
        line = $0
        sub(/^\.[A-Z]+ */, "", line)
        gsub(/\\f[BIRP]/, "", line)
        gsub(/\\-/, "-", line)
        gsub(/[",]/, " ", line)
        n = split(line, words, " ")
        if (section == "COMMANDS") print words[1]
        else for (i = 1; i <= n; i++) if (words[i] ~ /^-/) print words[i]
    }
    { tag = 0 }' "$page")

status=0
only_usage=$(comm -23 <(sort -u <<<"$from_usage") <(sort -u <<<"$from_page"))
only_page=$(comm -13 <(sort -u <<<"$from_usage") <(sort -u <<<"$from_page"))
[ -z "$only_usage" ] || { echo "in the usage, not in $page:" $only_usage; status=1; }
[ -z "$only_page" ] || { echo "in $page, not in the usage:" $only_page; status=1; }
echo "$(sort -u <<<"$from_usage" | wc -l) switches and commands:" $(sort -u <<<"$from_usage")

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; echo "man warns about $page"; status=1; }
exit "$status"
