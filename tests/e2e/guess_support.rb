# Helpers for the tests of guesses: the model's guess for a key through the project's own
# scripts and modules (the system interpreter with the build directory on its load path), and
# the page pieces that only pages made with --guess carry.
require_relative "page_support"
require_relative "app_support"

module GuessSupport
  module_function

  def modules_built?
    PageSupport.modules_built? && File.exist?(TQ.build_path("g2p.so"))
  end

  # The guessed transcription of each key ({key => text or nil}), as guess.rb gives it.
  def guesses(keys)
    Dir.mktmpdir("tq-guess") do |dir|
      out, err, status = PageSupport.ruby(dir, <<~RUBY, stdin: Marshal.dump(keys))
        require "guess.rb"
        keys = Marshal.load($stdin.binmode.read)
        $stdout.binmode.write(Marshal.dump(keys.to_h { |k| [k, guess_transcription(k)] }))
      RUBY
      raise "guessing failed (#{status}): #{err}" unless status.zero?
      Marshal.load(out)
    end
  end

  # The style element that follows the page's own style sheet.
  def guess_style
    "<style type=\"text/css\">\n.guess {\n\tfont-style: italic;\n\tcolor: #a04000;\n" \
      "\tborder-bottom: 1px dashed #a04000;\n}\n</style>"
  end

  # The footer's line, between the last link and the end of the footer.
  def guess_note
    "<br />\nTranscriptions <i class=\"guess\">in this style</i> are guesses: ProDic does not hold " \
      "those words."
  end

  # A word cell holding one guess instead of transcriptions.
  def guess_cell(word, guess)
    "<td>\n<table>\n  <tr>\n    <th>#{word}</th>\n  </tr>\n  <tr>\n    <td class=\"ipa guess\">#{guess}" \
      "</td>\n  </tr>\n</table>\n       </td>"
  end

  # The page of a guess page's body items: the plain page with the style and the note added.
  def page(items_text)
    plain = PageSupport.page_head + items_text + PageSupport.page_tail
    plain.sub("</style>\n", "</style>\n#{guess_style}").sub(">Moxel</a>\n</div>", ">Moxel</a>#{guess_note}\n</div>")
  end
end
