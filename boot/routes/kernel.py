"""kernel: no disk; QEMU hands the image to the firmware as -kernel, the options as -append. The
firmware shows no exit status for it."""
from boot import verdict
from boot.routes.base import Route


class Kernel(Route):
    name = "kernel"
    shows_status = False

    description = "QEMU's -kernel"

    def available(self, target):
        return target.kernel_route

    def unavailable(self, target):
        return f"--via {self.name}: QEMU's {target.name} -kernel takes only a Linux kernel"

    def medium(self, image, options, work, target, interactive=False):
        return ["-kernel", image, "-append", options]

    def decide(self, judge, line):
        if not verdict.BDS.match(line):
            return None
        if judge.report.ended:
            # The platform boot manager shows no exit status for -kernel.
            return judge.returned(None, None, None)
        if not judge.report.started:
            return self.moved_on(judge, "boot options", line)
        return None

    def moved_on(self, judge, where, line):
        return verdict.Outcome(verdict.REFUSED, f"the -kernel image showed no report and the firmware went on to its"
                               f" {where}: it was refused, or it returned at once (for -kernel the firmware shows no"
                               " reason or status on the console): " + line, firmware_line=line)


KERNEL = Kernel()
