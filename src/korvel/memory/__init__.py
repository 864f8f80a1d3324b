"""korvel.memory"""
