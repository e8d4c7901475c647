# The small template library that compiled page templates run on: the compiled-template base
# class with `expand`, element and attribute objects, the element processor that formats tags,
# and the mark for text that is already HTML.
#
# A compiled template is a subclass of CCompiledTemplate whose native `execute` walks the data
# and writes every piece to the output at once; this library supplies what it leans on.

module Amrita
  # Text that is already HTML: written into a page as it is, never escaped again.
  class SanitizedString < String
    def self.[](text) = new(text.to_s)

    def inspect = "#<SanitizedString #{super}>"
  end

  HTML_TEXT_ESCAPES = { "&" => "&amp;", "<" => "&lt;", ">" => "&gt;" }.freeze
  HTML_ATTR_ESCAPES = HTML_TEXT_ESCAPES.merge("\"" => "&quot;").freeze

  module_function

  # The HTML text for any value: a SanitizedString as it is, anything else as its `to_s` with
  # "&", "<" and ">" escaped. The result is always a SanitizedString.
  def amrita_sanitize(value)
    return value if value.instance_of?(SanitizedString)
    SanitizedString.new(escape_text(value.to_s))
  end

  # `text` with "&", "<" and ">" escaped; the bytes as they are otherwise.
  def escape_text(text)
    text = text.b
    text.match?(/[&<>]/n) ? text.gsub(/[&<>]/n, HTML_TEXT_ESCAPES) : text
  end

  # `text` escaped for a double-quoted attribute value.
  def escape_attr(text)
    text = text.to_s.b
    text.match?(/[&<>"]/n) ? text.gsub(/[&<>"]/n, HTML_ATTR_ESCAPES) : text
  end

  # Anything that can stand in a page as markup of its own.
  module Node
    # The markup of this node; the element processor asks for it.
    def to_html(_ep) = Amrita.escape_text(to_s)
  end

  # The node that stands for nothing: a value that writes nothing, like nil.
  class NullNode
    def to_s = ""
    def inspect = "Amrita::Null"
  end
  Null = NullNode.new.freeze

  # One attribute of an element: a name spelt as the template spells it, and its value.
  class Attr
    attr_reader :key, :value

    def initialize(key, value = nil)
      @key = key.to_s.b.freeze
      @value = value
    end

    def ==(other) = other.is_a?(Attr) && key == other.key && value == other.value
    def inspect = "#{key}=#{value.inspect}"
  end

  # The attributes of an element, in order; a value given to an element sets these
  # attributes on it.
  class AttrArray
    include Enumerable
    attr_accessor :body

    def initialize(*attrs, &block)
      @attrs = []
      attrs.each do |a|
        if a.is_a?(Hash)
          a.each { |k, v| self << Attr.new(k, v) }
        else
          self << a
        end
      end
      @body = block ? block.call : nil
    end

    def initialize_copy(other)
      super
      @attrs = @attrs.dup
    end

    def <<(attr)
      raise TypeError, "not an attribute: #{attr.inspect}" unless attr.is_a?(Attr)
      i = index_of(attr.key)
      i ? @attrs[i] = attr : @attrs << attr
      self
    end

    def [](key)
      i = index_of(key.to_s)
      i && @attrs[i].value
    end

    def []=(key, value)
      self << Attr.new(key, value)
      value
    end

    def each(&block) = @attrs.each(&block)
    def size = @attrs.size
    def inspect = "#<AttrArray #{@attrs.map(&:inspect).join(' ')}>"

    private

    def index_of(key) = @attrs.index { |a| a.key == key }
  end

  # An element with a name and attributes. Compiled templates build one for each tag that has
  # attributes, copy it at each use and set its attributes; the element processor formats its
  # tags. All an element knows is one form, shared by its copies until one of them changes an
  # attribute, so a copy is cheap and keeps the formatted tags.
  class Element
    include Node

    # Name, attributes (and their values by name, for quick comparison), body, and the tags
    # once formatted. Never changed once shared, except to keep a formatted tag.
    Form = Struct.new(:name, :attrs, :values, :body, :start_tag, :end_tag)

    def initialize(name, body = nil)
      name = name.to_s.b.freeze
      @form = Form.new(name, AttrArray.new, {}.freeze, body, nil, "</#{name}>".b.freeze)
    end

    def name = @form.name
    def body = @form.body

    def <<(attr)
      form = @form.dup
      form.attrs = form.attrs.dup << attr
      form.values = form.values.merge(attr.key => attr.value).freeze
      form.start_tag = nil
      @form = form
      self
    end

    def [](key) = @form.values[key.to_s]

    # Sets an attribute; the same value again keeps the shared form and its formatted tag.
    def []=(key, value)
      self << Attr.new(key, value) unless @form.values[key].equal?(value)
      value
    end

    def attrs = @form.attrs.dup
    def each_attr(&block) = @form.attrs.each(&block)

    # The formatted tags; the start tag is made on first use and kept with the form.
    def start_tag = @form.start_tag || format_start_tag
    def end_tag = @form.end_tag

    def to_html(ep)
      text = ep.format_start_tag(self).dup
      text << Amrita.amrita_sanitize(body) unless body.nil?
      text << ep.format_end_tag(self)
    end

    def inspect = "#<Element #{start_tag}>"

    private

    def format_start_tag
      tag = +"<" << name
      @form.attrs.each { |a| tag << " " << a.key << "=\"" << Amrita.escape_attr(a.value) << "\"" }
      @form.start_tag = (tag << ">").freeze
    end
  end

  # A read-only map of values that a template looks ids up in, like a hash.
  class AmritaDictionary
    def initialize(values = {})
      @values = values.to_h
    end

    def [](key) = @values[key]
    def to_h = @values.dup
  end

  # A bundle of values for a part of a page; a template looks its ids up in it like in a hash.
  class Amulet < AmritaDictionary
  end

  # Formats the tags of elements that carry attributes, and nodes given as values.
  class ElementProcessor
    def format_start_tag(element) = element.start_tag
    def format_end_tag(element) = element.end_tag
    def format_node(node) = node.to_html(self)
  end

  # What a compiled template's `execute` is given besides the data: its element processor.
  class ExpandContext
    attr_reader :ep

    def initialize(ep = ElementProcessor.new)
      @ep = ep
    end
  end

  # Base class of compiled templates. A subclass defines `execute(data, stack, out, context)`
  # and `amulet_specs`.
  class CCompiledTemplate
    # Writes the template for `data` to `out` (a string, a stream or anything with `<<`) and
    # returns `out`.
    def expand(out, data)
      execute(data, [], out, ExpandContext.new)
      out
    end

    def execute(_data, _stack, _out, _context)
      raise NotImplementedError, "this template has no compiled body"
    end

    def amulet_specs = {}
  end
end
