# Text for HTML that the page and the editor's report write: a decimal character reference
# ("&#" digits ";") stays a reference, so transcriptions show as IPA, and every other "&", "<"
# and ">" is escaped, so no word or value can become markup. Nothing is written inside an
# attribute, so quotes stay as they are.
module HtmlText
  ESCAPES = { "&" => "&amp;", "<" => "&lt;", ">" => "&gt;" }.freeze
  MARKUP = /&(?!#[0-9]+;)|[<>]/n

  module_function

  # `text` as bytes, escaped where it holds markup; `text` itself when nothing needs escaping.
  def escape(text)
    text = text.b unless text.encoding == Encoding::BINARY
    text.match?(MARKUP) ? text.gsub(MARKUP, ESCAPES) : text
  end
end
