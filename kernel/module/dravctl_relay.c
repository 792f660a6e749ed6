// SPDX-License-Identifier: GPL-2.0
/*
 * Relays the control channel of the bridging module (netlink protocols 25
 * and 27) to a daemon in user space, so that a model of the module can
 * answer a program as the kernel does: from the kernel's own socket, port
 * id 0, on a real netlink socket, with nothing preloaded into the program.
 *
 * Each network namespace gets a kernel socket for each protocol. A frame
 * that one of them receives is copied into the queue of the daemon that has
 * the character device /dev/dravctl-relay open in that namespace; the
 * daemon reads it, has it answered and writes the answer back, which is
 * then unicast from the kernel socket to the port that sent the frame.
 *
 * The input callback runs inside the sender's sendmsg(), as a module's
 * own handling of a request does: it copies and queues. The queue is
 * bounded by bytes, each frame charged with its bookkeeping, so that the
 * small requests of many programs at once all fit; when a flood of large
 * frames has filled it, the sender waits for room, as it would wait while
 * a module worked, but never longer than RELAY_WAIT_MS and never past a
 * fatal signal: a daemon that stopped reading does not hold its senders.
 * A frame is dropped (no reply, as with a module that is not there) when no
 * daemon is attached, when there was no room within that wait, when it is
 * larger than the model's largest, or when its sender lacks CAP_NET_ADMIN
 * in the namespace: a module that changes state checks that, so loading
 * this one on a workstation lets no ordinary user change the model.
 *
 * The frames are not parsed: the library sends nlmsg_flags 0 and types
 * below NLMSG_MIN_TYPE, which netlink_rcv_skb() would skip, so skb->data
 * and skb->len are taken as they are.
 *
 * The records on the character device, in host byte order:
 *   read:  struct relay_record, then `length` bytes of the frame
 *   write: struct relay_record, then `length` bytes of the answer
 * One record per read() or write(); a read buffer too small for the next
 * record gets EMSGSIZE and the record stays queued. Any number of readers
 * may read at once: each record goes to one of them, and a record that
 * could not be copied out (EFAULT) goes back to the head of the queue.
 *
 * A requester's queue dies with its socket, as it does with a module in
 * the kernel: the answers that a closed socket never got must never reach
 * a later socket that binds the same port id. So when a socket that has
 * had a frame relayed closes, a notice (RELAY_RECORD_GONE) is queued for
 * the daemon behind that socket's frames, and until the daemon has read
 * it, an answer that it writes for that port id is the old socket's and
 * is dropped (ECONNREFUSED, as for a port with no socket). The notice is
 * made with the socket's first relayed frame, so that queueing it at the
 * close needs no memory, and it is queued even into a full queue: it is
 * small, and one per socket that sent.
 */
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/hashtable.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/netlink.h>
#include <linux/notifier.h>
#include <linux/poll.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/uio.h>
#include <linux/wait.h>
#include <net/net_namespace.h>
#include <net/netns/generic.h>
#include <net/sock.h>

#include "relay_record.h"

/* How much may wait for a slow daemon, per namespace: a flood from a
 * program costs bounded memory. Each frame counts its bytes and what the
 * allocator spends on it beyond them, so a flood of small frames is bounded
 * too; requests of a few hundred bytes from thousands of programs at once
 * fit easily. */
#define RELAY_QUEUE_BYTES (32u << 20)
#define RELAY_FRAME_COST(length) (sizeof(struct relay_frame) + (length) + 64)
/* The longest that a sender waits for room in a full queue. */
#define RELAY_WAIT_MS 5000

static const int relay_protocols[RELAY_PROTOCOLS] = { RELAY_PROTOCOL_MAIN,
						      RELAY_PROTOCOL_SNOOPING };

/* A frame, or a notice. A notice waits in its namespace's requesters
 * while its socket is open, then in the daemon's notices while queued. */
struct relay_frame {
	struct list_head node;
	struct hlist_node by_port; /* a notice's */
	struct relay_record record;
	u8 data[];
};

#define RELAY_HASH_BITS 6

/* The daemon of one namespace: its queue of frames not yet read. */
struct relay_daemon {
	struct net *net;
	spinlock_t lock;
	struct list_head frames;
	size_t queued_bytes; /* RELAY_FRAME_COST of every queued frame */
	/* The queued notices, by port. */
	DECLARE_HASHTABLE(notices, RELAY_HASH_BITS);
	wait_queue_head_t readable;
};

struct relay_net {
	struct sock *sockets[RELAY_PROTOCOLS];
	spinlock_t lock; /* guards daemon and requesters */
	struct relay_daemon *daemon;
	/* The notice of each open socket that has had a frame relayed. */
	DECLARE_HASHTABLE(requesters, RELAY_HASH_BITS);
	/* Senders waiting for room in the daemon's queue. Here rather than in
	 * the daemon, which goes when its file is closed: the namespace stays
	 * while a sender's socket in it does. */
	wait_queue_head_t room;
};

static unsigned int relay_net_id __read_mostly;

static struct relay_net *relay_of(struct net *net)
{
	return net_generic(net, relay_net_id);
}

static int relay_index(int protocol)
{
	int i;

	for (i = 0; i < RELAY_PROTOCOLS; i++)
		if (relay_protocols[i] == protocol)
			return i;
	return -1;
}

static u32 relay_port_key(u32 protocol, u32 port_id)
{
	return port_id ^ (protocol << 24);
}

static bool relay_is_notice(const struct relay_frame *frame)
{
	return frame->record.flags & RELAY_RECORD_GONE;
}

/* The notice for (protocol, port_id) in `table` (requesters or notices),
 * or NULL. */
static struct relay_frame *relay_find_notice(struct hlist_head *table, u32 protocol, u32 port_id)
{
	const u32 key = relay_port_key(protocol, port_id);
	struct relay_frame *each;

	hlist_for_each_entry(each, &table[hash_min(key, RELAY_HASH_BITS)], by_port)
		if (each->record.protocol == protocol && each->record.port_id == port_id)
			return each;
	return NULL;
}

/* Appends a frame or a notice to the daemon's queue; daemon->lock held. */
static void relay_append(struct relay_daemon *daemon, struct relay_frame *frame)
{
	list_add_tail(&frame->node, &daemon->frames);
	daemon->queued_bytes += RELAY_FRAME_COST(frame->record.length);
	if (relay_is_notice(frame))
		hash_add(daemon->notices, &frame->by_port,
			 relay_port_key(frame->record.protocol, frame->record.port_id));
}

static void relay_free_frames(struct relay_daemon *daemon)
{
	struct relay_frame *frame, *next;

	list_for_each_entry_safe(frame, next, &daemon->frames, node) {
		list_del(&frame->node);
		kvfree(frame);
	}
	daemon->queued_bytes = 0;
}

/* Puts a frame on the queue of the namespace's daemon if it has room.
 * True when the sender is done: the frame is queued (*queued) or there is
 * no daemon to queue it for; false while the queue is full. With the frame,
 * *notice becomes its socket's, if that has none yet (then *notice is NULL):
 * under the same lock, so that the close's notice follows the frame. */
static bool relay_try_queue(struct relay_net *relay, struct relay_frame *frame,
			    struct relay_frame **notice, bool *queued)
{
	struct relay_daemon *daemon;
	const size_t cost = RELAY_FRAME_COST(frame->record.length);
	const u32 protocol = frame->record.protocol, port_id = frame->record.port_id;
	bool done = true;

	spin_lock_bh(&relay->lock);
	daemon = relay->daemon;
	if (daemon) {
		spin_lock(&daemon->lock);
		if (daemon->queued_bytes + cost <= RELAY_QUEUE_BYTES) {
			relay_append(daemon, frame);
			*queued = true;
			if (*notice && !relay_find_notice(relay->requesters, protocol, port_id)) {
				hash_add(relay->requesters, &(*notice)->by_port,
					 relay_port_key(protocol, port_id));
				*notice = NULL;
			}
		} else {
			done = false;
		}
		spin_unlock(&daemon->lock);
		if (*queued)
			wake_up_interruptible(&daemon->readable);
	}
	spin_unlock_bh(&relay->lock);
	return done;
}

/* Whether the socket at (protocol, port_id) has its notice already. */
static bool relay_known(struct relay_net *relay, u32 protocol, u32 port_id)
{
	bool known;

	spin_lock_bh(&relay->lock);
	known = relay_find_notice(relay->requesters, protocol, port_id) != NULL;
	spin_unlock_bh(&relay->lock);
	return known;
}

static void relay_input(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct net *net = sock_net(sk);
	struct relay_net *relay = relay_of(net);
	const u32 port_id = NETLINK_CB(skb).portid;
	struct relay_frame *frame, *notice = NULL;
	bool queued = false;

	if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return;
	if (skb->len > RELAY_LARGEST_FRAME)
		return;
	/* Cheap test first: without a daemon there is nothing to copy for. */
	if (!READ_ONCE(relay->daemon))
		return;

	/* Allocation may reclaim, but waits for nobody. */
	frame = kvmalloc(struct_size(frame, data, skb->len), GFP_KERNEL | __GFP_NOWARN);
	if (!frame)
		return;
	frame->record.protocol = sk->sk_protocol;
	frame->record.port_id = port_id;
	frame->record.length = skb->len;
	frame->record.flags = 0;
	if (skb_copy_bits(skb, 0, frame->data, skb->len)) {
		kvfree(frame);
		return;
	}
	/* A socket's first frame brings the notice of its close: no frame is
	 * relayed whose socket could close unnoticed. */
	if (!relay_known(relay, sk->sk_protocol, port_id)) {
		notice = kzalloc(sizeof(*notice), GFP_KERNEL | __GFP_NOWARN);
		if (!notice) {
			kvfree(frame);
			return;
		}
		notice->record.protocol = sk->sk_protocol;
		notice->record.port_id = port_id;
		notice->record.flags = RELAY_RECORD_GONE;
	}

	/* Process context, no lock held: the sender may wait here for room,
	 * within bounds (see the top of the file). */
	if (!relay_try_queue(relay, frame, &notice, &queued))
		wait_event_killable_timeout(relay->room,
					    relay_try_queue(relay, frame, &notice, &queued),
					    msecs_to_jiffies(RELAY_WAIT_MS));
	if (!queued)
		kvfree(frame);
	kfree(notice);
}

/* A user socket has closed (netlink_release, process context): its notice,
 * if it had frames relayed, goes to the daemon, past the byte bound. The
 * port id is free already, so a new socket may hold it; it sends nothing
 * through this namespace's queue before the notice is in it, unless another
 * thread bound it in the moment between the two. */
static int relay_released(struct notifier_block *block, unsigned long event, void *data)
{
	const struct netlink_notify *released = data;
	struct relay_net *relay;
	struct relay_daemon *daemon;
	struct relay_frame *notice;

	if (event != NETLINK_URELEASE || relay_index(released->protocol) < 0)
		return NOTIFY_DONE;
	relay = relay_of(released->net);
	spin_lock_bh(&relay->lock);
	notice = relay_find_notice(relay->requesters, (u32)released->protocol, released->portid);
	if (notice) {
		hash_del(&notice->by_port);
		daemon = relay->daemon;
		if (daemon) {
			spin_lock(&daemon->lock);
			relay_append(daemon, notice);
			spin_unlock(&daemon->lock);
			wake_up_interruptible(&daemon->readable);
			notice = NULL;
		}
	}
	spin_unlock_bh(&relay->lock);
	kfree(notice);
	return NOTIFY_DONE;
}

static struct notifier_block relay_release_notifier = {
	.notifier_call = relay_released,
};

static int relay_open(struct inode *inode, struct file *file)
{
	struct net *net = current->nsproxy->net_ns;
	struct relay_net *relay;
	struct relay_daemon *daemon;
	int err = 0;

	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	daemon = kzalloc(sizeof(*daemon), GFP_KERNEL);
	if (!daemon)
		return -ENOMEM;
	spin_lock_init(&daemon->lock);
	INIT_LIST_HEAD(&daemon->frames);
	hash_init(daemon->notices);
	init_waitqueue_head(&daemon->readable);
	daemon->net = get_net(net);

	relay = relay_of(net);
	spin_lock_bh(&relay->lock);
	if (relay->daemon)
		err = -EBUSY;
	else
		relay->daemon = daemon;
	spin_unlock_bh(&relay->lock);
	if (err) {
		put_net(daemon->net);
		kfree(daemon);
		return err;
	}
	file->private_data = daemon;
	return stream_open(inode, file);
}

static int relay_release(struct inode *inode, struct file *file)
{
	struct relay_daemon *daemon = file->private_data;
	struct relay_net *relay = relay_of(daemon->net);

	spin_lock_bh(&relay->lock);
	relay->daemon = NULL;
	spin_unlock_bh(&relay->lock);
	/* Senders waiting for room find no daemon and are done. */
	wake_up_all(&relay->room);
	relay_free_frames(daemon);
	put_net(daemon->net);
	kfree(daemon);
	return 0;
}

/* Takes the first queued frame off the queue if `room` bytes hold its
 * record: the frame, ERR_PTR(-EMSGSIZE) with the frame left queued, or
 * NULL when none is queued. One lock for the look and the taking, so that
 * two readers never take the same frame. */
static struct relay_frame *relay_take(struct relay_daemon *daemon, size_t room)
{
	struct relay_frame *frame;

	spin_lock_bh(&daemon->lock);
	frame = list_first_entry_or_null(&daemon->frames, struct relay_frame, node);
	if (frame && room < sizeof(frame->record) + frame->record.length) {
		frame = ERR_PTR(-EMSGSIZE);
	} else if (frame) {
		list_del(&frame->node);
		daemon->queued_bytes -= RELAY_FRAME_COST(frame->record.length);
		if (relay_is_notice(frame))
			hash_del(&frame->by_port);
	}
	spin_unlock_bh(&daemon->lock);
	return frame;
}

/* A frame that a reader took but could not hand over goes back first. */
static void relay_put_back(struct relay_daemon *daemon, struct relay_frame *frame)
{
	spin_lock_bh(&daemon->lock);
	list_add(&frame->node, &daemon->frames);
	daemon->queued_bytes += RELAY_FRAME_COST(frame->record.length);
	if (relay_is_notice(frame))
		hash_add(daemon->notices, &frame->by_port,
			 relay_port_key(frame->record.protocol, frame->record.port_id));
	spin_unlock_bh(&daemon->lock);
	wake_up_interruptible(&daemon->readable);
}

static ssize_t relay_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct relay_daemon *daemon = file->private_data;
	struct relay_frame *frame;
	size_t total;
	int err;

	for (;;) {
		frame = relay_take(daemon, iov_iter_count(to));
		if (IS_ERR(frame))
			return PTR_ERR(frame);
		if (frame)
			break;
		if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
			return -EAGAIN;
		/* Another reader may take the frame that woke this one: look again. */
		err = wait_event_interruptible(daemon->readable,
					       !list_empty_careful(&daemon->frames));
		if (err)
			return err;
	}
	/* Room for another sender's frame. */
	wake_up(&relay_of(daemon->net)->room);

	total = sizeof(frame->record) + frame->record.length;
	if (copy_to_iter(&frame->record, sizeof(frame->record), to) != sizeof(frame->record) ||
	    copy_to_iter(frame->data, frame->record.length, to) != frame->record.length) {
		relay_put_back(daemon, frame);
		return -EFAULT;
	}
	kvfree(frame);
	return total;
}

/* Each piece of an answer is a linear skb of at most this many bytes, a
 * block of four pages, which the allocator gives at once. */
#define RELAY_PIECE SKB_WITH_OVERHEAD(PAGE_SIZE << 2)

static struct sk_buff *relay_piece(struct iov_iter *from, size_t length)
{
	struct sk_buff *skb = alloc_skb(length, GFP_KERNEL);

	if (!skb)
		return ERR_PTR(-ENOMEM);
	if (copy_from_iter(skb_put(skb, length), length, from) != length) {
		kfree_skb(skb);
		return ERR_PTR(-EFAULT);
	}
	return skb;
}

/* An answer as the kernel sends it: one linear skb when it is small, as
 * the replies of a module are; a whole table (megabytes, more than one
 * block of contiguous memory may give) as a chain of pieces on the first
 * one's frag_list, which a receiving socket reads as one datagram. */
static struct sk_buff *relay_answer_skb(struct iov_iter *from, size_t length)
{
	size_t first = min_t(size_t, length, RELAY_PIECE);
	struct sk_buff *head = relay_piece(from, first);
	struct sk_buff **tail;
	size_t left = length - first;

	if (IS_ERR(head))
		return head;
	tail = &skb_shinfo(head)->frag_list;
	while (left > 0) {
		size_t take = min_t(size_t, left, RELAY_PIECE);
		struct sk_buff *piece = relay_piece(from, take);

		if (IS_ERR(piece)) {
			kfree_skb(head);
			return piece;
		}
		*tail = piece;
		tail = &piece->next;
		head->len += take;
		head->data_len += take;
		head->truesize += piece->truesize;
		left -= take;
	}
	return head;
}

static ssize_t relay_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct relay_daemon *daemon = iocb->ki_filp->private_data;
	struct relay_net *relay = relay_of(daemon->net);
	size_t total = iov_iter_count(from);
	struct relay_record record;
	struct sk_buff *skb;
	int index, err;

	if (total < sizeof(record))
		return -EINVAL;
	if (copy_from_iter(&record, sizeof(record), from) != sizeof(record))
		return -EFAULT;
	index = relay_index(record.protocol);
	if (index < 0 || record.length != total - sizeof(record) ||
	    record.length > RELAY_LARGEST_FRAME || record.port_id == 0 || record.flags != 0)
		return -EINVAL;

	skb = relay_answer_skb(from, record.length);
	if (IS_ERR(skb))
		return PTR_ERR(skb);
	/* The control block of a new skb is zero: the sender is port id 0,
	 * the kernel. A receiver whose queue is full loses the answer, as
	 * with any kernel reply; the daemon is never made to wait, and
	 * netlink_unicast() does not wait with MSG_DONTWAIT. Under the lock
	 * that the notice is queued with: an answer is sent only while no
	 * notice of its port id is unread, which closes the moment between
	 * the look and the sending in which a program could close the old
	 * socket and bind a new one. */
	spin_lock_bh(&daemon->lock);
	if (relay_find_notice(daemon->notices, record.protocol, record.port_id)) {
		kfree_skb(skb);
		err = -ECONNREFUSED;
	} else {
		err = netlink_unicast(relay->sockets[index], skb, record.port_id, MSG_DONTWAIT);
	}
	spin_unlock_bh(&daemon->lock);
	if (err < 0)
		return err;
	return total;
}

static __poll_t relay_poll(struct file *file, poll_table *wait)
{
	struct relay_daemon *daemon = file->private_data;

	poll_wait(file, &daemon->readable, wait);
	return (list_empty_careful(&daemon->frames) ? 0 : EPOLLIN | EPOLLRDNORM) | EPOLLOUT |
	       EPOLLWRNORM;
}

static const struct file_operations relay_fops = {
	.owner = THIS_MODULE,
	.open = relay_open,
	.release = relay_release,
	.read_iter = relay_read,
	.write_iter = relay_write,
	.poll = relay_poll,
	.llseek = no_llseek,
};

static struct miscdevice relay_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = RELAY_DEVICE_NAME,
	.fops = &relay_fops,
	.mode = 0600,
};

static void relay_release_sockets(struct relay_net *relay)
{
	int i;

	for (i = 0; i < RELAY_PROTOCOLS; i++) {
		if (relay->sockets[i])
			netlink_kernel_release(relay->sockets[i]);
		relay->sockets[i] = NULL;
	}
}

static int __net_init relay_net_init(struct net *net)
{
	struct relay_net *relay = relay_of(net);
	struct netlink_kernel_cfg cfg = {
		.input = relay_input,
	};
	int i;

	spin_lock_init(&relay->lock);
	init_waitqueue_head(&relay->room);
	relay->daemon = NULL;
	hash_init(relay->requesters);
	for (i = 0; i < RELAY_PROTOCOLS; i++) {
		relay->sockets[i] = netlink_kernel_create(net, relay_protocols[i], &cfg);
		if (!relay->sockets[i]) {
			pr_err("dravctl_relay: netlink protocol %d is taken\n", relay_protocols[i]);
			relay_release_sockets(relay);
			return -EADDRINUSE;
		}
	}
	return 0;
}

/* A daemon holds a reference to its namespace, so none is attached here.
 * Sockets may still be open when the module is unloaded: their notices go. */
static void __net_exit relay_net_exit(struct net *net)
{
	struct relay_net *relay = relay_of(net);
	struct relay_frame *notice;
	struct hlist_node *next;
	int bucket;

	relay_release_sockets(relay);
	hash_for_each_safe(relay->requesters, bucket, next, notice, by_port) {
		hash_del(&notice->by_port);
		kfree(notice);
	}
}

static struct pernet_operations relay_net_ops = {
	.init = relay_net_init,
	.exit = relay_net_exit,
	.id = &relay_net_id,
	.size = sizeof(struct relay_net),
};

static int __init relay_init(void)
{
	int err;

	/* The largest frame must fit an empty queue. */
	BUILD_BUG_ON(RELAY_FRAME_COST(RELAY_LARGEST_FRAME) > RELAY_QUEUE_BYTES);
	err = register_pernet_subsys(&relay_net_ops);

	if (err)
		return err;
	/* After every namespace has its requesters, before any daemon. */
	err = netlink_register_notifier(&relay_release_notifier);
	if (err) {
		unregister_pernet_subsys(&relay_net_ops);
		return err;
	}
	err = misc_register(&relay_device);
	if (err) {
		netlink_unregister_notifier(&relay_release_notifier);
		unregister_pernet_subsys(&relay_net_ops);
	}
	return err;
}

static void __exit relay_exit(void)
{
	misc_deregister(&relay_device);
	netlink_unregister_notifier(&relay_release_notifier);
	unregister_pernet_subsys(&relay_net_ops);
}

module_init(relay_init);
module_exit(relay_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(
	"Relays netlink protocols 25 and 27 to a model of the bridging module in user space");
