# A word's transcriptions while the editor changes them, entry after entry: in order, each item
# once. Adding or removing items costs what is added or removed, not the length of the list, so
# a word listed many times stays cheap.
class TranscriptionList
  # The list of a stored value: its items split at ",", empty items at the end dropped, each
  # item at its first occurrence.
  def initialize(value)
    @items = []      # in order; nil where an item was removed
    @positions = {}  # item => its index in @items
    value.split(",").each { |item| put(item) }
  end

  # One entry's additions, to the value as stored so far: new items go to the end.
  def add(items)
    settle
    items.each { |item| put(item) }
    self
  end

  # One entry's removals, from the value as stored so far: every occurrence goes.
  def remove(items)
    settle
    items.each { |item| take(item) }
    self
  end

  # The value to store: the items joined with ",".
  def value = @items.compact.join(",")

  private

  # A stored value that ends in "," reads back without its last, empty item.
  def settle
    take("") if @items.last == ""
  end

  def put(item)
    return if @positions.key?(item)
    @positions[item] = @items.size
    @items << item
  end

  def take(item)
    position = @positions.delete(item)
    return unless position
    @items[position] = nil
    @items.pop while !@items.empty? && @items.last.nil?
    compact if @items.size > 2 * @positions.size + 64
  end

  # Drops the holes that removals left, once they outnumber the items.
  def compact
    @items.compact!
    @items.each_with_index { |item, i| @positions[item] = i }
  end
end
