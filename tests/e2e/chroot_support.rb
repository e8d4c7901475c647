# A chroot that holds only glibc's files, /proc and /dev bound in, and an empty /tmp: where a
# packed executable shows that it needs nothing else from the machine.
require_relative "support"

module ChrootSupport
  # glibc's files: the loader, the C and math libraries, and the C.UTF-8 locale it ships.
  def glibc_files
    loader = File.realpath("/lib64/ld-linux-x86-64.so.2")
    libdir = File.dirname(File.realpath("/lib/x86_64-linux-gnu/libc.so.6"))
    { "/lib64/ld-linux-x86-64.so.2" => loader,
      "/lib/x86_64-linux-gnu/libc.so.6" => File.join(libdir, "libc.so.6"),
      "/lib/x86_64-linux-gnu/libm.so.6" => File.join(libdir, "libm.so.6") }
  end

  def make_root(root)
    glibc_files.each do |inside, outside|
      FileUtils.mkdir_p(File.join(root, File.dirname(inside)))
      FileUtils.cp(outside, File.join(root, inside))
    end
    locale = "/usr/lib/locale/C.utf8"
    if File.directory?(locale)
      FileUtils.mkdir_p(File.join(root, File.dirname(locale)))
      FileUtils.cp_r(locale, File.join(root, locale))
    end
    %w[proc dev tmp].each { |d| FileUtils.mkdir_p(File.join(root, d)) }
  end

  # Runs /PROGRAM ARGS inside the chroot `root`, whose root directory is also the working
  # directory; /proc and /dev are bound in a mount namespace of its own, so nothing stays
  # mounted afterwards. Returns [stdout, stderr, status].
  def run_in_root(root, program, *args, env: {})
    script = 'mount --bind /proc "$1/proc" && mount --rbind /dev "$1/dev" && ' \
             'root=$1 && shift && exec chroot "$root" "$@"'
    TQ.run("unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", root,
           "/#{program}", *args, env: env.merge("PATH" => "/usr/sbin:/usr/bin:/sbin:/bin"))
  end

  def chroot_available?
    return false unless Process.uid.zero?
    Dir.mktmpdir("tqroot") do |root|
      make_root(root)
      FileUtils.cp(TQ.mxpack, File.join(root, "mxpack"))
      _, _, status = run_in_root(root, "mxpack", "--help")
      return status != 126 && status != 127 && File.exist?(File.join(root, "mxpack"))
    end
  rescue SystemCallError
    false
  end

  # Makes a fresh chroot, copies `files` ({name inside => path outside}) into it, and yields
  # its path; it is removed afterwards.
  def with_root(files = {})
    Dir.mktmpdir("tqroot") do |root|
      make_root(root)
      files.each do |inside, outside|
        target = File.join(root, inside)
        FileUtils.mkdir_p(File.dirname(target))
        FileUtils.cp(outside, target)
      end
      yield root
    end
  end
end
