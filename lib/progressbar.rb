# A one-line text progress bar on standard error, redrawn in place:
#
#   progress:      42% |oooooooooooooooo                        | ETA:  00:00:07\r
#
# It is redrawn only when the whole-number percentage grows, and once more by `finish`, which
# shows the elapsed time and ends the line with a line feed.
class ProgressBar
  BAR_WIDTH = 40
  TITLE_WIDTH = 13

  attr_reader :title, :total, :current

  # Nothing is drawn yet, unless `total` is 0: then the bar shows 100% at once.
  def initialize(title, total, out = $stderr)
    @title = title
    @total = total
    @out = out
    @current = 0
    @finished = false
    @start_time = now
    @previous_percentage = percentage
    show if @total.zero?
  end

  # Advances the count by `step`, never past the total.
  def inc(step = 1)
    set(@current + step)
  end

  # Sets the count (at most the total) and redraws when the percentage has grown.
  def set(count)
    @current = count > @total ? @total : count
    shown = percentage
    show if shown > @previous_percentage
    @previous_percentage = shown
    self
  end

  # Sets the count to the total and draws the final state, ending the line.
  def finish
    @current = @total
    @finished = true
    show
    self
  end

  def finished? = @finished

  # The whole-number percentage done; 100 for an empty total.
  def percentage
    @total.zero? ? 100 : @current * 100 / @total
  end

  private

  def show
    line = format("%-14s %3d%% %s %s%s", "#{@title.to_s[0, TITLE_WIDTH]}:", percentage, bar,
                  time_text, @finished ? "\n" : "\r")
    @out.print(line)
    @out.flush
  end

  def bar
    filled = percentage * BAR_WIDTH / 100
    "|#{"o" * filled}#{" " * (BAR_WIDTH - filled)}|"
  end

  def time_text
    elapsed = now - @start_time
    return "Time: #{clock(elapsed)}" if @finished
    return "ETA:  --:--:--" if @current.zero?
    "ETA:  #{clock(elapsed * @total / @current - elapsed)}"
  end

  # Seconds as hours, minutes and seconds of at least two digits each.
  def clock(seconds)
    seconds = seconds.to_i
    seconds = 0 if seconds.negative?
    format("%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60)
  end

  def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)
end
