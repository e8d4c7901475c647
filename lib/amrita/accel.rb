# Helpers that compiled templates call for values they do not handle themselves. Loading this
# file also loads the rest of the library, so a compiled template needs only this require.
require "amrita/cc"

module Amrita
  module AmritaAccelerator
    module_function

    # The text that an id-only span writes for one item of a list when the item is neither a
    # string, a hash, a list, true nor nothing: a node's markup, a procedure's result, or the
    # escaped text of any other value.
    def simplespan_execute_func(value, ep)
      case value
      when Node then ep.format_node(value)
      when Proc then simplespan_execute_func(value.call, ep)
      when nil, false, Null then SanitizedString.new
      else Amrita.amrita_sanitize(value)
      end
    end
  end
end
