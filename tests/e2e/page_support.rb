# Helpers for the annotator and page tests: run the annotator's scripts with the system
# interpreter against the modules of the build directory, build small dictionaries, read back
# the page data, and pack a test executable that carries the annotator.
require_relative "support"
require "rbconfig"

module PageSupport
  LIB_DIR = File.join(TQ::SOURCE_DIR, "lib")
  APP_DIR = File.join(TQ::SOURCE_DIR, "app")
  TEMPLATE_HTML = File.join(APP_DIR, "template", "tonquill.html")

  # The worked example's dictionary.
  HELLO = "h&#601;lo&#769;u,helo&#769;u".b

  module_function

  def modules_built?
    File.exist?(TQ.build_path("gdbm.so")) && File.exist?(TQ.build_path("template.so"))
  end

  # Runs `code` with the system interpreter in `dir`, the build directory, the library and the
  # application on the load path. Returns [stdout, stderr, status].
  def ruby(dir, code, stdin: "", lib: true)
    paths = [TQ::BUILD_DIR, APP_DIR]
    paths << LIB_DIR if lib
    TQ.run(RbConfig.ruby, *paths.flat_map { |p| ["-I", p] }, "-e", code, chdir: dir, stdin: stdin)
  end

  # Creates "ProDic" in `dir` holding `entries` ({key => value}, byte strings).
  def write_dictionary(dir, entries)
    out, err, status = ruby(dir, <<~RUBY, stdin: Marshal.dump(entries))
      require "gdbm"
      dictionary = GDBM.open("ProDic")
      Marshal.load($stdin.binmode.read).each { |key, value| dictionary[key] = value }
      dictionary.close
    RUBY
    raise "could not write the dictionary (#{status}): #{out}#{err}" unless status.zero?
  end

  # A directory holding "article.txt" (when `article` is given) and "ProDic" (when `entries`
  # is given), passed to the block.
  def with_files(article, entries = {})
    Dir.mktmpdir("tq-page") do |dir|
      File.binwrite(File.join(dir, "article.txt"), article) if article
      write_dictionary(dir, entries) if entries
      yield dir
    end
  end

  # The page data the annotator builds for `article`, loaded back into this process.
  def page_data(article, entries, width)
    with_files(article, entries) do |dir|
      out, err, status = ruby(dir, <<~RUBY)
        require "main"
        dictionary = GDBM.open("ProDic")
        data = pageData(readArticle("article.txt"), dictionary, #{Integer(width)})
        $stdout.binmode.write(Marshal.dump(data))
      RUBY
      raise "page data failed (#{status}): #{err}" unless status.zero?
      require File.join(LIB_DIR, "amrita", "cc")
      Marshal.load(out)
    end
  end

  # The page data as plain values, checking its form on the way: a row item becomes
  # [[word, [transcription, ...]], ...], a horizontal-line item :rule.
  def view(data)
    raise "page data keys: #{data.keys.inspect}" unless data.keys == [:body]
    data[:body].map do |item|
      if item.keys == [:horizontalLine]
        raise "rule value: #{item.inspect}" unless item[:horizontalLine] == true
        :rule
      elsif item.keys == [:row]
        item[:row].map do |cell|
          raise "cell keys: #{cell.keys.inspect}" unless cell.keys.sort == %i[IPAs word]
          ipas = cell[:IPAs].map do |ipa|
            raise "IPA item: #{ipa.inspect}" unless ipa.keys == [:IPA]
            raise "not marked as HTML: #{ipa.inspect}" unless ipa[:IPA].instance_of?(Amrita::SanitizedString)
            String.new(ipa[:IPA]).b
          end
          [cell[:word].b, ipas]
        end
      else
        raise "body item: #{item.inspect}"
      end
    end
  end

  # Runs tonquill(width) with the system interpreter. Returns [page, stderr, status].
  def annotate(article, entries, width)
    with_files(article, entries) do |dir|
      ruby(dir, "require 'main'; $stdout.binmode; tonquill(#{Integer(width)})")
    end
  end

  # Expands the page template for `data` (a Ruby expression) into a string and returns it.
  def expand(data_expression) = expand_all([data_expression]).first

  # The pages for several data expressions, expanded in one interpreter.
  def expand_all(data_expressions)
    Dir.mktmpdir("tq-page") do |dir|
      out, err, status = ruby(dir, <<~RUBY, stdin: Marshal.dump(data_expressions))
        require "amrita/cc"
        require "template"
        pages = Marshal.load($stdin.binmode.read).map do |expression|
          Tonquill::Templates["./tonquill.html"].expand(+"".b, eval(expression))
        end
        $stdout.binmode.write(Marshal.dump(pages))
      RUBY
      raise "expand failed (#{status}): #{err}" unless status.zero?
      Marshal.load(out)
    end
  end

  # The page of the worked example layout: the text before the body items...
  def page_head
    "<html>\n<body>\n<style type=\"text/css\">\n<!--  \nth {\ntext-align:center;\n" \
      "font:100% 'Arial';\n}\n.ipa {\ntext-align:center;\nfont:100% 'SILDoulosUnicodeIPA';\n}\n" \
      "a:link, a:visited {\n\ttext-decoration: none;\n}\ndiv.footer {\n\tfont-size: small;\n" \
      "\ttext-align: right;\n\tmargin-top: 0px;\n}\n -->\n</style>\n"
  end

  # ...and after them.
  def page_tail
    "\n<div class=\"footer\">\nGenerated by <a href=\"https://tonquill.example.org/\" " \
      "target=\"_blank\">TONQUILL</a> version 1.0<br />\nPowered by " \
      "<a href=\"https://www.ruby-lang.org/\" target=\"_blank\">Ruby</a>, " \
      "<a Href=\"https://tonquill.example.org/amrita/\" Target=\"_blank\">amrita</a>, and " \
      "<a href=\"https://tonquill.example.org/moxel/\" target=\"_blank\">Moxel</a>\n</div>\n" \
      "</body>\n</html>\n"
  end

  # The text of one body item holding `cells` (already written cell texts) and maybe a rule.
  def body_item(cells_text, rule: false)
    "\n  <table rules=\"none\" frame=\"void\">\n    <tr valign=\"top\">\n      #{cells_text}" \
      "\n    </tr>\n  </table>\n  #{rule ? '<hr />' : ''}\n"
  end

  # The text of one word cell with its transcriptions.
  def cell(word, ipas)
    rows = ipas.map { |t| "<tr>\n    <td class=\"ipa\">#{t}</td>\n  </tr>" }.join
    "<td>\n<table>\n  <tr>\n    <th>#{word}</th>\n  </tr>\n  #{rows}\n</table>\n       </td>"
  end

  # Packs an executable in `dir` that carries the annotator, its library and modules, and runs
  # tonquill with the wrap width given as its first argument.
  def pack_annotator(dir)
    strscan = File.join(RbConfig::CONFIG["archdir"], "strscan.so")
    entries = {
      "main.rb" => File.binread(File.join(APP_DIR, "main.rb")),
      "amrita/cc.rb" => File.binread(File.join(LIB_DIR, "amrita", "cc.rb")),
      "amrita/accel.rb" => File.binread(File.join(LIB_DIR, "amrita", "accel.rb")),
      "html_text.rb" => File.binread(File.join(LIB_DIR, "html_text.rb")),
      "gdbm.so" => File.binread(TQ.build_path("gdbm.so")),
      "template.so" => File.binread(TQ.build_path("template.so")),
      "strscan.so" => File.binread(strscan),
    }
    TQ.pack(dir, "require 'main.rb'\ntonquill(ARGV[0].to_i)\n", entries,
            name: "annotator", startup_name: "start.rb")
  end
end

module PageSupport
  module_function

  # Runs each [article, width] case in one interpreter: the page data that pageData builds and
  # the page that tonquill writes for it, against one dictionary. Returns [[data, page], ...].
  def annotate_cases(entries, cases)
    with_files(nil, entries) do |dir|
      out, err, status = ruby(dir, <<~RUBY, stdin: Marshal.dump(cases))
        require "main"
        require "stringio"
        cases = Marshal.load($stdin.binmode.read)
        results = cases.map do |article, width|
          File.binwrite("article.txt", article)
          dictionary = GDBM.open("ProDic")
          data = pageData(readArticle("article.txt"), dictionary, width)
          dictionary.close
          page = StringIO.new(+"".b)
          saved = $stdout
          $stdout = page
          begin
            tonquill(width)
          ensure
            $stdout = saved
          end
          [data, page.string]
        end
        $stdout.binmode.write(Marshal.dump(results))
      RUBY
      raise "annotating failed (#{status}): #{err}" unless status.zero?
      require File.join(LIB_DIR, "amrita", "cc")
      Marshal.load(out)
    end
  end

  # The page expected for a viewed body list: words escaped for HTML text (character
  # references kept), transcriptions as they are in the page data.
  def page_for(view)
    items = []
    view.each do |item|
      if item == :rule
        items << body_item("", rule: true)
      else
        items << body_item(item.map { |word, ipas| cell(escape(word), ipas) }.join)
      end
    end
    page_head + items.join + page_tail
  end

  def escape(text) = text.b.gsub(/&(?!#[0-9]+;)|[<>]/n, "&" => "&amp;", "<" => "&lt;", ">" => "&gt;")
end
