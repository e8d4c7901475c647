#!/usr/bin/env bash
# The main job on the bundled data: builds TONQUILL, builds the pronunciation dictionary from
# the bundled CMU Pronouncing Dictionary, annotates the bundled sample article and checks the
# words of the bundled list against the dictionary.
# Results go to OUT_DIR (default: out/): ProDic, page.html and check.html. The build goes to
# BUILD_DIR (default: build/); extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out_dir="${OUT_DIR:-out}"
export BUILD_DIR="${BUILD_DIR:-build}"

scripts/install-deps.sh build
scripts/build.sh "$@"
tonquill=$(cd "$BUILD_DIR" && pwd)/tonquill

mkdir -p "$out_dir"
cd "$out_dir"
cp "$root/data/cmudict-0.7a" c0.6
cp "$root/data/article.txt" article.txt
cp "$root/data/temp.txt" temp.txt
rm -f ProDic page.html check.html

# Every action of the tool ends with status 1, also on success: judge by what it wrote.
echo "Building the pronunciation dictionary (ProDic) from the bundled CMU dictionary..."
"$tonquill" -m || true
[ -s ProDic ] || { echo "the dictionary was not built" >&2; exit 1; }

echo "Annotating the sample article..."
"$tonquill" -t 60 > page.html.part || true
if ! tail -c 8 page.html.part | grep -q '</html>'; then
  rm -f page.html.part
  echo "the page was not written" >&2
  exit 1
fi
mv page.html.part page.html

echo "Checking the words listed in temp.txt against the dictionary..."
"$tonquill" -e check > check.html || true
grep -q '</table>|' check.html || { echo "the editor's report was not written" >&2; exit 1; }

echo "Wrote $(pwd)/page.html (open it in a browser) and the editor's report $(pwd)/check.html;"
echo "the dictionary is $(pwd)/ProDic. Try more in that directory, e.g.: $tonquill -e check"
