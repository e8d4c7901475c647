#!/usr/bin/env bash
# Writes to standard output the benchmarks' English article: every licence text Debian ships,
# then the packages' copyright files, cut at a line end after at most BYTES bytes.
#
# usage: bench/licence_article.sh [BYTES]     (default: 1250000)
set -euo pipefail
{
  cat /usr/share/common-licenses/*
  find /usr/share/doc -name copyright -type f -print0 | LC_ALL=C sort -z | xargs -0 cat
} 2>/dev/null | head -c "${1:-1250000}" | sed '$d' || true   # the writers stop early
