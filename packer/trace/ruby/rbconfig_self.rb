
# Added by mxpack: in a packed program the executable itself is the Ruby there is, started by
# the spelling of its path that Moxel.ruby gives.
if defined?(Moxel) && Moxel.respond_to?(:ruby) && (mxpack_self = Moxel.ruby) && !mxpack_self.empty?
  mxpack_exeext = File.extname(mxpack_self).casecmp?(".exe") ? File.extname(mxpack_self) : ""
  [RbConfig::CONFIG, RbConfig::MAKEFILE_CONFIG].each do |mxpack_config|
    mxpack_config["bindir"] = File.dirname(mxpack_self)
    mxpack_config["ruby_install_name"] = mxpack_config["RUBY_INSTALL_NAME"] =
      File.basename(mxpack_self, mxpack_exeext)
    mxpack_config["EXEEXT"] = mxpack_exeext
  end
end
