# The progress bar (lib/progressbar.rb) drawing into a string, with a clock under the test's
# control: what is drawn, when, and the time fields.
require "minitest/autorun"
require "stringio"
require_relative "support"
require File.join(TQ::SOURCE_DIR, "lib", "progressbar")

class ProgressBarDrawingTest < Minitest::Test
  # A bar whose clock is a variable of the test.
  class ClockedBar < ProgressBar
    def initialize(title, total, out, clock)
      @clock = clock
      super(title, total, out)
    end

    private

    def now = @clock[:t]
  end

  def setup
    @out = StringIO.new(+"")
    @clock = { t: 1000.0 }
  end

  def bar(total, title: "progress") = ClockedBar.new(title, total, @out, @clock)

  def line(percent, time, ending = "\r", title: "progress:")
    filled = percent * 40 / 100
    format("%-14s %3d%% |%s%s| %s%s", title, percent, "o" * filled, " " * (40 - filled), time,
           ending)
  end

  # [total, steps, percentages drawn] with the clock standing still (ETA 00:00:00).
  REDRAWS = [
    [100, [1, 1, 1], [1, 2, 3]],
    [1000, [1] * 25, [1, 2]],                  # 10 steps per whole percent
    [3, [1, 1, 1], [33, 66, 100]],
    [10, [25, 5], [100]],                      # the count stops at the total
    [200, [1, 0, 1, 0], [1]],                  # 0.5% steps: drawn when the whole percent grows
    [80, [40, 40], [50, 100]],
    [5, [0, 0], []],
  ].freeze

  def test_redraws_only_when_the_whole_percentage_grows
    REDRAWS.each do |total, steps, percents|
      @out.truncate(0)
      @out.rewind
      progress = bar(total)
      steps.each { |step| progress.inc(step) }
      expected = percents.map { |percent| line(percent, "ETA:  00:00:00") }.join
      assert_equal expected, @out.string, "total #{total}, steps #{steps.inspect}"
      assert_operator progress.current, :<=, total
    end
  end

  def test_nothing_is_drawn_at_creation
    bar(10)
    assert_equal "", @out.string
  end

  def test_an_empty_total_shows_100_percent_at_once_and_at_the_finish
    progress = bar(0)
    assert_equal line(100, "ETA:  --:--:--"), @out.string
    @clock[:t] += 2.5
    progress.finish
    assert_equal line(100, "ETA:  --:--:--") + line(100, "Time: 00:00:02", "\n"), @out.string
  end

  def test_finish_sets_the_count_to_the_total_and_ends_the_line
    progress = bar(200)
    progress.inc(50)
    @clock[:t] += 3725.9
    progress.finish
    assert_equal 200, progress.current
    assert progress.finished?
    assert_equal line(25, "ETA:  00:00:00") + line(100, "Time: 01:02:05", "\n"), @out.string
  end

  # [elapsed seconds, count of 100, expected time field]
  ESTIMATES = [
    [10.0, 25, "ETA:  00:00:30"],
    [10.9, 50, "ETA:  00:00:10"],      # 10.9 * 100 / 50 - 10.9 = 10.9: fraction dropped
    [7200.0, 50, "ETA:  02:00:00"],
    [360_000.0, 50, "ETA:  100:00:00"], # hours take as many digits as they need
    [59.0, 99, "ETA:  00:00:00"],
  ].freeze

  def test_estimated_time_left
    ESTIMATES.each do |elapsed, count, expected|
      @out.truncate(0)
      @out.rewind
      @clock[:t] = 1000.0
      progress = bar(100)
      @clock[:t] += elapsed
      progress.inc(count)
      assert_equal line(count, expected), @out.string, "#{elapsed}s at #{count}%"
    end
  end

  def test_title_is_cut_to_13_characters_and_padded_to_14_columns
    [["progress", "progress:"], ["x", "x:"], ["abcdefghijklmnop", "abcdefghijklm:"]].each do |title, shown|
      @out.truncate(0)
      @out.rewind
      bar(1, title: title).finish
      assert_equal line(100, "Time: 00:00:00", "\n", title: shown), @out.string
    end
  end
end
