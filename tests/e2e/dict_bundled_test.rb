# `tonquill -m` on the whole bundled dictionary (data/cmudict-0.7a as "c0.6"): a handful of
# words against transcriptions worked out by hand from the phoneme table.
require_relative "dict_support"

class DictBundledTest < Minitest::Test
  # [word, source lines, transcriptions worked out by hand]
  WORDS = [
    ["CAT", "K AE1 T", "k&#230;&#769;t"],
    ["READ", "R EH1 D / R IY1 D", "re&#769;d,r&#618;&#769;:d"],
    ["TOMATO", "T AH0 M EY1 T OW2 / T AH0 M AA1 T OW2",
     "t&#601;me&#769;&#618;to&#768;u,t&#601;m&#593;&#769;to&#768;u"],
    ["ABBREVIATION", "AH0 B R IY2 V IY0 EY1 SH AH0 N",
     "&#601;br&#618;&#768;:vie&#769;&#618;&#643;&#601;n"],
    ["BOYCOTT", "B OY1 K AA2 T", "b&#596;&#769;&#618;k&#593;&#768;t"],
    ["ABKHAZIAN", "four variants",
     "&#230;bk&#593;&#769;zi&#601;n,&#230;bk&#230;&#769;zi&#601;n,&#230;bk&#593;&#769;zj&#601;n," \
     "&#230;bk&#230;&#769;zj&#601;n"],
    ["ACCOMPANIMENT", "... N IH0 M ... / ... N IY0 M ... (a repeat)",
     "&#601;k&#652;&#769;mpnim&#601;nt,&#601;k&#652;&#769;mpnim&#601;nt"],
    ["EITHER", "IY1 DH ER0 / AY1 DH ER0", "&#618;&#769;:&#240;&#601;r,a&#769;i&#240;&#601;r"],
    ["CHURCH", "CH ER1 CH", "t&#643;&#601;&#769;:rt&#643;"],
    ["JUDGE", "JH AH1 JH", "d&#658;&#652;&#769;d&#658;"],
    ["THOUGHT", "TH AO1 T", "&#952;&#596;&#769;:t"],
    ["SING", "S IH1 NG", "s&#618;&#769;&#331;"],
    ["ZHIVAGO", "ZH IH0 V AA1 G OW0", "&#658;iv&#593;&#769;gou"],
    ["AARON'S", "EH1 R AH0 N Z", "e&#769;r&#601;nz"],
  ].freeze

  ABSENT = ["READ(1)", "Cat", "cat", ";;;", "!EXCLAMATION-POINT", "'BOUT", "ABKHAZIAN(3)"].freeze

  def test_whole_bundled_dictionary
    skip "build/tonquill is not packed" unless File.executable?(TQ.tonquill)
    Dir.mktmpdir("tq-dict-bundled") do |dir|
      source = Dict.source_path("data", "cmudict-0.7a")
      FileUtils.cp(source, File.join(dir, "c0.6"))
      out, err, status = TQ.run(TQ.tonquill, "-m", chdir: dir)
      assert_equal 1, status, err[-500..]
      assert_equal "", out
      assert Dict.steady(err).end_with?(Dict.drawing(99) + Dict.drawing(100) +
                                        Dict.drawing(100, ending: "\n")), err[-300..]
      refute_includes err, "Error", err[-500..]

      prodic = File.join(dir, "ProDic")
      values = Dict.values(prodic, *WORDS.map(&:first), *ABSENT)
      WORDS.each_with_index do |(word, phonemes, ipa), i|
        assert_equal ipa, values[i], "#{word} (#{phonemes})"
      end
      ABSENT.each_with_index { |key, i| assert_nil values[WORDS.size + i], key }

      # One key per distinct word of the source, variant marks removed.
      words = File.foreach(source, mode: "rb").grep(/\A[A-Z]/) { |line| line[/\A\S+/].sub(/\(\d\)\z/, "") }
      keys = App.evaluate(dir, 'require "gdbm"; GDBM.open("ProDic", &:keys)')
      assert_equal words.uniq.size, keys.size
      assert_empty keys.grep(/\(\d\)/)
    end
  end
end
