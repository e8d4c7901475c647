#!/usr/bin/env bash
# Start-up of programs packed with `mxpack --trace` against the machine's interpreter running
# the same script with `ruby --disable-gems`, and the packed sizes. Four programs: an empty
# script, the standard-library script of the end-to-end tests (json, yaml, csv, optparse, erb,
# logger, time, digest, zlib), kramdown with rouge on a Markdown file with a fenced code
# block, and a script of Debian's sqlite3 gem, whose module needs libsqlite3 (packed with it and
# loaded from memory). kramdown needs its gems, so its ruby run keeps them (`ruby /usr/bin/kramdown`), which
# is what a user of it runs; its --disable-gems figure cannot be had. Programs that use
# RubyGems carry it and start with it loaded, as ruby does: a script that activates rake and
# compares Gem::Versions, and the rougify wrapper RubyGems installs in /usr/bin (package
# ruby-rouge) on a small Ruby file, both against plain `ruby` (gems enabled, which they need),
# and the empty script packed with RubyGems (--gem rake) against `ruby empty.rb` for what
# RubyGems' start costs alone. Where Debian's nokogiri is installed (package ruby-nokogiri), a
# script that parses a page with it, against `ruby` (its gem is found through RubyGems): its
# module needs 42 MB of libraries (libxml2, libicu's data among them), packed with it, whose
# read-only segments the executable's file lends once they are loaded. Beside
# them, the packed empty script started as the interpreter of its children (`tool-as-ruby -e 0`:
# argv[0] DIR/./NAME with MOXEL_RUBY saying so) against `ruby --disable-gems -e 0`.
#
# With a second build directory (an earlier build, say), the nokogiri script is also packed by
# that build's mxpack, and the alternating rounds run all three: ruby, the earlier build's
# program and this build's.
#
#   bench/packed_program_bench.sh [BUILD_DIR [BEFORE_BUILD_DIR]]      (default: build)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-build}" && pwd)
mxpack="$build_dir/mxpack"
[ -x "$mxpack" ] || { echo "no $mxpack: run scripts/build.sh first" >&2; exit 2; }
before_mxpack=
if [ -n "${2:-}" ]; then
    before_mxpack="$(cd "$2" && pwd)/mxpack"
    [ -x "$before_mxpack" ] || { echo "no $before_mxpack" >&2; exit 2; }
fi
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/tests/fixtures/programs/stdlib" "$source_dir/tests/fixtures/programs/markdown" "$work/"
echo '' > "$work/empty.rb"
export LANG=C.UTF-8

pack() {  # OUTPUT DIR mxpack-arguments...
    local out=$1 dir=$2
    shift 2
    (cd "$dir" && "$mxpack" -o "$work/$out" "$@" > /dev/null)
    printf '%-10s %8.1f MB, %d entries\n' "$out" \
        "$(echo "$(stat -c %s "$work/$out") / 1048576" | bc -l)" \
        "$("$mxpack" --list "$work/$out" | wc -l)"
}

echo "== packed sizes"
pack packed-empty "$work" --trace -- empty.rb
pack packed-tool "$work/stdlib" --trace -- tool.rb -n 2 in.csv
have_gems=false
if [ -x /usr/bin/rougify ]; then
    mkdir -p "$work/gems" "$work/rouge"
    printf '%s\n' 'require "rubygems"' 'gem "rake"' 'require "rake"' \
        'puts Gem::Version.new(Rake::VERSION) >= Gem::Version.new("10.a")' > "$work/gems/gems.rb"
    printf '%s\n' 'def hi(x)' '  puts "hi #{x}" # greets' 'end' > "$work/rouge/a.rb"
    pack packed-gems "$work/gems" --trace -- gems.rb
    pack packed-rougify "$work/rouge" --trace -- /usr/bin/rougify highlight a.rb
    pack packed-empty-gems "$work" --trace --gem rake -- empty.rb
    have_gems=true
fi
have_kramdown=false
if [ -x /usr/bin/kramdown ]; then
    pack packed-kramdown "$work/markdown" --trace --gem kramdown -- /usr/bin/kramdown doc.md
    have_kramdown=true
fi
have_nokogiri=false
if ruby -e 'require "nokogiri"' 2> /dev/null; then
    mkdir -p "$work/nokogiri"
    cat > "$work/nokogiri/page.rb" <<'RUBY'
require "nokogiri"
doc = Nokogiri::HTML("<html><body><p class='a'>hi</p><p>there</p></body></html>")
puts doc.css("p").map(&:text).join(",")
RUBY
    pack packed-nokogiri "$work/nokogiri" --trace -- page.rb
    if [ -n "$before_mxpack" ]; then
        (cd "$work/nokogiri" && "$before_mxpack" -o "$work/before-nokogiri" --trace -- page.rb > /dev/null 2>&1)
        cmp -s <(cd "$work/nokogiri" && "$work/before-nokogiri") <(cd "$work/nokogiri" && ruby page.rb) ||
            { echo "before-nokogiri prints something else than ruby page.rb" >&2; exit 1; }
    fi
    have_nokogiri=true
fi
have_sqlite=false
if [ -f /usr/lib/x86_64-linux-gnu/ruby/vendor_ruby/3.1.0/sqlite3/sqlite3_native.so ]; then
    mkdir -p "$work/sqlite"
    cat > "$work/sqlite/db.rb" <<'RUBY'
require "sqlite3"
db = SQLite3::Database.new(":memory:")
db.execute("create table t (n integer)")
100.times { |i| db.execute("insert into t values (?)", i) }
p db.execute("select sum(n) from t")
RUBY
    pack packed-sqlite "$work/sqlite" --trace -- db.rb
    have_sqlite=true
fi

# Each packed program must print what the interpreter prints, or the figures mean nothing.
check() {  # DIR PACKED RUBY-ARGS...
    local dir=$1 packed=$2
    shift 2
    cmp -s <(cd "$dir" && "$work/$packed" "${@:2}") <(cd "$dir" && ruby "$@") ||
        { echo "$packed prints something else than ruby $*" >&2; exit 1; }
}
check "$work" packed-empty empty.rb
check "$work/stdlib" packed-tool tool.rb -n 2 in.csv
[ "$(MOXEL_RUBY="$work/./packed-empty" "$work/./packed-empty" -e 'print 6*7')" = 42 ] ||
    { echo "packed-empty does not start as the interpreter" >&2; exit 1; }
$have_kramdown && check "$work/markdown" packed-kramdown /usr/bin/kramdown doc.md
$have_sqlite && check "$work/sqlite" packed-sqlite db.rb
$have_nokogiri && check "$work/nokogiri" packed-nokogiri page.rb
if $have_gems; then
    check "$work/gems" packed-gems gems.rb
    check "$work/rouge" packed-rougify /usr/bin/rougify highlight a.rb
    check "$work" packed-empty-gems empty.rb
fi

echo "== start-up"
cd "$work"
runs=(-n "ruby --disable-gems empty.rb" "ruby --disable-gems empty.rb"
      -n "packed empty" "$work/packed-empty"
      -n "ruby --disable-gems -e 0" "ruby --disable-gems -e 0"
      -n "tool-as-ruby -e 0" "MOXEL_RUBY=$work/./packed-empty $work/./packed-empty -e 0"
      -n "ruby --disable-gems tool.rb" "cd stdlib && ruby --disable-gems tool.rb -n 2 in.csv"
      -n "packed tool" "cd stdlib && $work/packed-tool -n 2 in.csv")
if $have_kramdown; then
    runs+=(-n "ruby kramdown" "cd markdown && ruby /usr/bin/kramdown doc.md"
           -n "packed kramdown" "cd markdown && $work/packed-kramdown doc.md")
fi
if $have_sqlite; then
    runs+=(-n "ruby --disable-gems db.rb" "cd sqlite && ruby --disable-gems db.rb"
           -n "packed sqlite" "cd sqlite && $work/packed-sqlite")
fi
if $have_nokogiri; then
    runs+=(-n "ruby page.rb (nokogiri)" "cd nokogiri && ruby page.rb"
           -n "packed nokogiri" "cd nokogiri && $work/packed-nokogiri")
fi
if $have_gems; then
    runs+=(-n "ruby empty.rb" "ruby empty.rb"
           -n "packed empty with RubyGems" "$work/packed-empty-gems"
           -n "ruby gems.rb" "cd gems && ruby gems.rb"
           -n "packed gems" "cd gems && $work/packed-gems"
           -n "ruby /usr/bin/rougify" "cd rouge && ruby /usr/bin/rougify highlight a.rb"
           -n "packed rougify" "cd rouge && $work/packed-rougify highlight a.rb")
fi
hyperfine --style basic --warmup 3 --min-runs 30 --output null --export-json "$work/results.json" \
    "${runs[@]}" > /dev/null
ruby -rjson -e '
  r = JSON.parse(File.read(ARGV[0]))["results"]
  r.each_slice(2) do |ruby, packed|
    a, b = [ruby, packed].map { |x| x["median"] * 1000 }
    printf("%-32s %7.1f ms   %-16s %7.1f ms   %+7.1f ms\n", ruby["command"], a, packed["command"], b, b - a)
  end
' "$work/results.json"

# nokogiri once more, the runs alternating (one of each in turn, 40 a round, three rounds;
# NOKOGIRI_ROUNDS overrides), so that a busy machine weighs on all alike: each round's medians
# and their ratios to ruby's, against the target of 1.1.
if $have_nokogiri; then
    echo "== nokogiri, alternating"
    before=
    [ -n "$before_mxpack" ] && before="$work/before-nokogiri"
    (cd "$work/nokogiri" && ruby -e '
      clock = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }
      cmds = { "ruby page.rb" => %w[ruby page.rb] }
      cmds["before"] = [ARGV[2]] unless ARGV[2].empty?
      cmds["packed"] = [ARGV[0]]
      median = ->(a) { a.sort[a.size / 2] * 1000 }
      3.times { cmds.each_value { |c| system(*c, out: File::NULL) } }
      Integer(ARGV[1]).times do |round|
        times = Hash.new { |h, k| h[k] = [] }
        40.times do |i|
          names = i.even? ? cmds.keys : cmds.keys.reverse
          names.each do |name|
            t = clock.()
            system(*cmds[name], out: File::NULL) or abort("#{name} failed")
            times[name] << clock.() - t
          end
        end
        r = median.(times["ruby page.rb"])
        row = cmds.keys.drop(1).map { |n| format("%s %7.1f ms   ratio %.2f", n, median.(times[n]), median.(times[n]) / r) }
        printf("round %d: ruby page.rb %7.1f ms   %s\n", round + 1, r, row.join("   "))
      end
    ' "$work/packed-nokogiri" "${NOKOGIRI_ROUNDS:-3}" "$before")
fi
