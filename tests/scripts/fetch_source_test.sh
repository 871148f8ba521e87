#!/usr/bin/env bash
# scripts/fetch-source against a stand-in archive: apt-cache lists versions, apt-get serves some of
# them and answers 404 for the others, as the archive does when a security update's source is gone.
# Usage: fetch_source_test.sh REPO-ROOT
set -uo pipefail
root=${1:?usage: fetch_source_test.sh REPO-ROOT}
fetch="$root/scripts/fetch-source"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-ins. FAKE_LISTED: the versions apt-cache lists, in its order; FAKE_GONE: those whose
# files answer 404 (a try leaves a partial download behind, as apt does). Every try is logged.
mkdir -p "$work/bin"
cat >"$work/bin/apt-cache" <<'SH'
#!/usr/bin/env bash
[ "$1" = showsrc ] || exit 100
for v in $FAKE_LISTED; do printf 'Package: %s\nVersion: %s\n\n' "$2" "$v"; done
SH
cat >"$work/bin/apt-get" <<'SH'
#!/usr/bin/env bash
while [ $# -gt 0 ] && [ "$1" != source ]; do shift; done
request=$2 name=${2%%=*} version=
[ "$request" != "$name" ] && version=${request#*=}
if [ -z "$version" ]; then # no version: the newest listed, as apt takes it
    version=$(printf '%s\n' $FAKE_LISTED | sort -V | tail -n 1)
fi
echo "$version" >>"$FAKE_TRIES"
case " $FAKE_LISTED " in *" $version "*) ;; *) echo "E: Can not find version '$version' of package '$name'"; exit 100 ;; esac
upstream=${version%-*}
case " $FAKE_GONE " in
*" $version "*)
    echo partial >"${name}_${upstream}.orig.tar.gz"
    echo "Err:1 http://archive.invalid/pool/${name}_${version}.dsc"
    echo "  404  Not Found"
    echo "E: Failed to fetch http://archive.invalid/pool/${name}_${version}.dsc  404  Not Found"
    echo "E: Failed to fetch some archives."
    exit 100 ;;
esac
echo whole >"${name}_${upstream}.orig.tar.gz"
mkdir "$name-$upstream" && echo "$version" >"$name-$upstream/version"
SH
chmod +x "$work/bin/apt-cache" "$work/bin/apt-get"

passed=0
failed=0
# name | listed | gone | wanted | expected exit | expected version taken | expected tries, in order
cases=(
    "security source gone|1.18.1-3 1.18.1-3+deb12u1|1.18.1-3+deb12u1|1.18.1-3+deb12u1|0|1.18.1-3|1.18.1-3+deb12u1 1.18.1-3"
    "wanted one served|1.18.1-3 1.18.1-3+deb12u1||1.18.1-3+deb12u1|0|1.18.1-3+deb12u1|1.18.1-3+deb12u1"
    "wanted one not listed|5.15.8+dfsg-11+deb12u2 5.15.8+dfsg-11||5.15.8+dfsg-11+deb12u3|0|5.15.8+dfsg-11+deb12u2|5.15.8+dfsg-11+deb12u3 5.15.8+dfsg-11+deb12u2"
    "newest first, none wanted|1.9-2 1.10-1 1.2-1|1.10-1||0|1.9-2|1.10-1 1.9-2"
    "nothing served|2.0-1 1.0-1|2.0-1 1.0-1|2.0-1|1||2.0-1 1.0-1"
    "nothing listed||||1||"
)
for row in "${cases[@]}"; do
    IFS='|' read -r label listed gone wanted want_status want_version want_tries <<<"$row"
    dest="$work/dest"
    rm -rf "$dest" "$work/tries" && touch "$work/tries"
    # A leftover of an earlier, stopped run is cleared too.
    mkdir -p "$dest/stale-1.0" && echo stale >"$dest/stale_1.0.orig.tar.gz"
    out=$(PATH="$work/bin:$PATH" FAKE_LISTED="$listed" FAKE_GONE="$gone" FAKE_TRIES="$work/tries" \
        "$fetch" example "$wanted" "$dest" 2>"$work/err")
    status=$?
    problems=()
    [ "$status" -eq "$want_status" ] || problems+=("exit $status, not $want_status")
    tries=$(tr '\n' ' ' <"$work/tries" | sed 's/ $//')
    [ "$tries" = "$want_tries" ] || problems+=("tried '$tries', not '$want_tries'")
    if [ "$want_status" -eq 0 ]; then
        upstream=${want_version%-*}
        [ "$(cat "$dest/.version" 2>/dev/null)" = "$want_version" ] || problems+=("stamp '$(cat "$dest/.version" 2>/dev/null)'")
        [ "$out" = "$dest/example-$upstream" ] || problems+=("printed '$out'")
        [ "$(cat "$dest/example-$upstream/version" 2>/dev/null)" = "$want_version" ] || problems+=("wrong folder unpacked")
        # One whole version and nothing of the failed tries or of the stale run.
        left=$(cd "$dest" && ls -A | sort | tr '\n' ' ')
        [ "$left" = ".version example-$upstream example_$upstream.orig.tar.gz " ] || problems+=("left: $left")
        [ "$(cat "$dest/example_$upstream.orig.tar.gz")" = whole ] || problems+=("a partial download kept")
        grep -q "took example $want_version" "$work/err" || problems+=("no line names the version taken")
        if [ "$want_version" != "$wanted" ] && [ -n "$wanted" ]; then
            grep -q "example $wanted could not be had: E: Failed to fetch .*404\|example $wanted could not be had: E: Can not find" "$work/err" \
                || problems+=("the wanted version's failure is not told")
        fi
    else
        [ -z "$(ls -A "$dest" 2>/dev/null)" ] || problems+=("a failed fetch left: $(ls -A "$dest")")
        grep -q "example" "$work/err" || problems+=("no error line")
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $label: ${problems[*]}"
        sed 's/^/    /' "$work/err"
    fi
done
echo "fetch-source: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
