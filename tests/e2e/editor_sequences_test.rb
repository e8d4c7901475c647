# Many entries for the same few words, in random order: "add" and "delete" store each changed
# word once, yet leave exactly the values (and write exactly the report) that applying the
# entries one after the other, each reading the value the previous one stored, gives.
require_relative "app_support"

class EditorSequencesTest < Minitest::Test
  WORDS = %w[cat Cat dog emu].freeze
  ITEMS = ["a", "b", "c", ""].freeze   # "" makes leading, inner and trailing empty items

  # The editor's rules entry by entry, each stored value split again by the next entry.
  def self.expected_values(operation, before, entries)
    values = before.dup
    split = ->(value) { value.split(",") }
    entries.each do |word, ipa|
      next unless ipa
      key = word.upcase
      value = values[key]
      if operation == "add"
        values[key] = value ? (split.(value) + split.(ipa)).uniq.join(",") : ipa
      elsif value
        values[key] = (split.(value) - split.(ipa)).uniq.join(",")
      end
    end
    values
  end

  def self.random_value(random) = Array.new(random.rand(0..4)) { ITEMS.sample(random: random) }.join(",")

  def self.random_case(random)
    before = WORDS.map(&:upcase).uniq.select { random.rand < 0.6 }.to_h { |k| [k, random_value(random)] }
    entries = Array.new(random.rand(1..12)) do
      [WORDS.sample(random: random), random.rand < 0.85 ? random_value(random) : nil]
    end
    [before, entries]
  end

  SEED = 20_240_611
  CASES = (random = Random.new(SEED); Array.new(25) { random_case(random) }).freeze

  def report(values, entries)
    rows = entries.map do |word, ipa|
      value = values[word.upcase]
      value ? "<tr><td>#{word}</td><td>#{value}</td><td>#{ipa}</td><td>#{value}</td></tr>"
            : "<tr><td>#{word}</td><td></td><td>#{ipa}</td></tr>"
    end
    lines = entries.map { |word, _| (value = values[word.upcase]) ? "#{word}, #{value}\n" : "#{word},\n" }
    App.report(rows.join, lines.join)
  end

  %w[add delete].each do |operation|
    define_method("test_#{operation}_matches_entry_by_entry") do
      failures = CASES.each_with_index.filter_map do |(before, entries), i|
        App.in_dir do |dir|
          App.seed(dir, before) unless before.empty?
          File.binwrite(File.join(dir, "temp.txt"),
                        entries.map { |word, ipa| ipa ? "#{word},#{ipa}\n" : "#{word}\n" }.join)
          out, err, status = App.run(dir, "-e", operation)
          expected = self.class.expected_values(operation, before, entries)
          keys = (WORDS.map(&:upcase) + expected.keys).uniq
          got = App.values(dir, keys).compact
          next if [out, err, status, got] == [report(expected, entries), "", 1, expected]
          "case #{i} (seed #{SEED}): #{before.inspect} #{entries.inspect}\n" \
            "  expected #{expected.inspect}\n  got      #{got.inspect} #{err}"
        end
      end
      assert_empty failures, failures.join("\n")
    end
  end
end
