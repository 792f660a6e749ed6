/* The installed header of numbers, usable where dravctl.h is not: beside
 * <linux/if.h>. Built into the consumer, so that an install without it, or
 * with one that leans on another header, fails the build. */
#include <linux/if.h>

#include <dravctl_numbers.h>

const int consumer_protocols[] = {DRAVCTL_NETLINK_PROTOCOL, DRAVCTL_NETLINK_PROTOCOL_SNOOPING};
const char consumer_interface[IFNAMSIZ] = "br0";
