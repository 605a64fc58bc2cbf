// The list of pointers to a messaging context that its holders keep where
// the context cannot see them (a binding handle's, a watched database's):
// one body for both kinds of context, each of which keeps the list's head.
#pragma once

namespace korvi::msg {

// Unlinks ref from the list whose head is *head; a ref that points at no
// context (head null) is left as it is.
template <typename Ref>
void ref_list_detach(Ref *ref, Ref **head)
{
	if (head == nullptr) {
		return;
	}
	if (ref->prev != nullptr) {
		ref->prev->next = ref->next;
	} else {
		*head = ref->next;
	}
	if (ref->next != nullptr) {
		ref->next->prev = ref->prev;
	}
	ref->prev = ref->next = nullptr;
	ref->msg_ctx = nullptr;
}

// Links ref at the head of the list (unlinking it first from any other).
template <typename Ref, typename Ctx>
void ref_list_attach(Ref *ref, Ctx *ctx, Ref **head)
{
	ref_list_detach(ref, ref->msg_ctx != nullptr ? &ref->msg_ctx->refs : nullptr);
	ref->msg_ctx = ctx;
	ref->prev = nullptr;
	ref->next = *head;
	if (*head != nullptr) {
		(*head)->prev = ref;
	}
	*head = ref;
}

// The context's free: every holder's pointer becomes null, and the list empty.
template <typename Ref>
void ref_list_clear(Ref **head)
{
	while (Ref *ref = *head) {
		*head = ref->next;
		ref->prev = ref->next = nullptr;
		ref->msg_ctx = nullptr;
	}
}

} // namespace korvi::msg
